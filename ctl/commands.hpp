#pragma once

// The commands of tovrane-ctl as typed, checked as a whole before anything
// is sent. Each matches one button of the panel; watch records readings.

#include "protocol/entry_number.hpp"

#include <QStringList>

#include <stdexcept>
#include <string>
#include <vector>

namespace ctl {

enum class Kind { local, remote, start, stop, speed, angle, monitor_all, monitor_speed, monitor_length, watch };

struct Command {
    Kind kind;
    std::string word;               // as typed: "monitor-speed", "speed"
    protocol::EntryNumber value;    // speed and angle, as typed
    double interval_seconds = 5.0;  // watch: a sample starts this often
    long long count = 0;            // watch: samples to take; 0 until stopped
};

// A command line that cannot be run; nothing has been sent.
class UsageError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

std::vector<Command> parse_commands(const QStringList& words);

// The table of commands, for --help.
extern const char* const command_help;

}  // namespace ctl
