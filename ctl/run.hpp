#pragma once

#include "ctl/commands.hpp"
#include "ctl/record.hpp"
#include "history/location.hpp"
#include "link/background_writer.hpp"
#include "workout/program.hpp"

#include <QSerialPort>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace ctl {

struct RunSettings {
    QString port;
    bool stop_on_interrupt = false;  // send Stop when a signal ends the run
    // Set for a program command, which runs alone: its program, read before anything is opened.
    const workout::Program* program = nullptr;
    // program --keep: the history the run's row goes to.
    std::optional<history::Location> keep_in{};
    // Writes the records' rows (and the journal), so that the line never waits on the disk.
    std::shared_ptr<serial_link::BackgroundWriter> writer{};
};

// Opens the port once, runs the commands in order and closes it. A failed
// command is reported on standard error, naming it, and ends the run: 1.
// Every command ran: 0. A signal (ctl/signals.hpp) ends the run where it is
// (a frame under way is finished): 128 + its number, or 0 when it ended a
// watch that was the last command; 1 when Stop was asked for and could not be
// sent. A program runs alone (ctl/program_run.hpp). records[i] is where the
// watch or program at commands[i] writes, or null; its rows go through
// settings.writer.
int run_commands(QSerialPort& ser, const RunSettings& settings, const std::vector<Command>& commands,
                 const std::vector<File>& records);

}  // namespace ctl
