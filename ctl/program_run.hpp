#pragma once

#include "ctl/commands.hpp"
#include "workout/program.hpp"

#include <QSerialPort>
#include <QString>

#include <cstdio>

namespace ctl {

// The expanded timeline, one line a step, then the total: what --dry-run prints.
void print_timeline(const workout::Program& program);

// Runs the program on the open port: Remote; the first step's angle and
// speed; Start; each later step's set-points at t0 plus the steps before it,
// t0 being the first byte of the first step's first frame; samples between
// them, a sample started only where it ends before the next step is due;
// Stop after the last step (0). The program started the machine, so every
// other end sends Stop first: a signal or a closed standard output
// (128 + its number), a set-point without a reply (1, naming the step), a
// lost device (1: the name is opened again for up to 10 s, and Stop is sent
// on it if it comes back; the program never resumes). `record`, if set, gets
// the samples' rows.
int run_program(QSerialPort& ser, const QString& port, const workout::Program& program, const Command& command,
                std::FILE* record);

}  // namespace ctl
