#pragma once

#include "ctl/commands.hpp"
#include "ctl/record.hpp"

#include <QSerialPort>
#include <QString>

#include <vector>

namespace ctl {

struct RunSettings {
    QString port;
    bool stop_on_interrupt = false;  // send Stop when a signal ends the run
};

// Opens the port once, runs the commands in order and closes it. A failed
// command is reported on standard error, naming it, and ends the run: 1.
// Every command ran: 0. SIGINT or SIGTERM ends the run where it is (a frame
// under way is finished): 130 or 143, or 0 when it ended a watch that was the
// last command; a second signal ends the program at once. records[i] is
// where the watch at commands[i] writes, or null.
int run_commands(QSerialPort& ser, const RunSettings& settings, const std::vector<Command>& commands,
                 const std::vector<File>& records);

}  // namespace ctl
