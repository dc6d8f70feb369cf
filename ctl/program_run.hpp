#pragma once

#include "ctl/commands.hpp"
#include "ctl/record.hpp"
#include "runner/program_runner.hpp"
#include "workout/program.hpp"

#include <QSerialPort>
#include <QString>

#include <cstdio>

namespace ctl {

// The expanded timeline, one line a step, then the total: what --dry-run prints.
void print_timeline(const workout::Program& program);

// Runs the program on the open port with the runner tovrane-workout also
// runs it with (runner/program_runner.hpp), shown on the console: a line a
// step and a sample, a status line on a terminal, diagnostics on standard
// error. A signal or a closed standard output ends it with Stop (128 + its
// number). `record`, if set, gets the samples' rows through its writer; a
// row that could not be written ends the run with Stop (1) at the next sample. The Ending's status is the exit status.
runner::Ending run_program(QSerialPort& ser, const QString& port, const workout::Program& program, const Command& command,
                RecordRows* record);

}  // namespace ctl
