#pragma once

#include "ctl/commands.hpp"

#include <QSerialPort>
#include <QString>

#include <vector>

namespace ctl {

// Opens the port once, runs the commands in order and closes it. A failed
// command is reported on standard error, naming it, and ends the run: 1.
// Every command ran: 0.
int run_commands(QSerialPort& ser, const QString& port, const std::vector<Command>& commands);

}  // namespace ctl
