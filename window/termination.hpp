#pragma once

// SIGTERM, SIGINT or SIGHUP (a terminal that closed) end the panel as its
// Close does, without the closing line: what Close says or sends of a
// machine that may still be climbing (window/leaving.hpp), then the port is
// closed, the journal gets its close line, and the event loop ends with 128 +
// the signal's number.
// Where there are no such signals (Windows), nothing is installed.

#include <QSerialPort>

namespace panel {

void close_on_termination(QSerialPort& ser);

}  // namespace panel
