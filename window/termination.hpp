#pragma once

// What a signal does to the panel (cli/termination.hpp ends it with 128 +
// the signal's number): as its Close does, without the closing line, what
// Close says or sends of a machine that may still be climbing
// (window/leaving.hpp), then the port is closed and the journal gets its
// close line.

#include <QSerialPort>

namespace panel {

void close_on_termination(QSerialPort& ser);

}  // namespace panel
