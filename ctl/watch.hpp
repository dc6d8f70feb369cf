#pragma once

#include "ctl/commands.hpp"

#include <QSerialPort>

namespace ctl {

// Records speed and length as CSV on standard output, one sample every
// interval, until the count is reached or Ctrl+C or SIGTERM asks it to end;
// the sample under way is finished first, so every line is whole. A reading
// without a usable reply leaves its field empty and is reported on standard
// error; a lost device ends the watch as a failure.
void watch(QSerialPort& ser, const Command& command);

}  // namespace ctl
