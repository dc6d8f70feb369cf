#pragma once

#include "ctl/commands.hpp"
#include "ctl/record.hpp"
#include "protocol/protocol.hpp"

#include <QSerialPort>
#include <QString>

#include <cstdio>

namespace ctl {

// Records speed and length as CSV rows, sample k starting at t0 + k x the
// interval; a sample that overruns its slot moves the next one to the next
// slot boundary still ahead. The rows go to `record`, through its writer,
// with a short line a sample on standard output; without a record, the
// header and rows go to standard output. A reading without a usable reply
// leaves its field empty and is reported on standard error. A lost device
// is opened again under the same name every second, and the watch goes on
// by the schedule, with no rows for the time between. Ends after its count
// of rows, or with serial_link::Interrupted.
void watch(QSerialPort& ser, const QString& port, const Command& command, RecordRows* record);

}  // namespace ctl
