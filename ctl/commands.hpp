#pragma once

// The commands of tovrane-ctl as typed, checked as a whole before anything
// is sent. Each matches one button of the panel; watch records readings and
// send puts a technician's own frame on the line.

#include "protocol/entry_number.hpp"
#include "protocol/protocol.hpp"

#include <QStringList>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ctl {

enum class Kind { local, remote, start, stop, speed, angle, monitor_all, monitor_speed, monitor_length, send, watch, program };

inline constexpr double longest_interval_seconds = 86400;
// A frame of send is read back like any reply: at most 40 bytes, checksum included.
inline constexpr std::size_t send_payload_max = 38;

struct Command {
    Kind kind;
    std::string word;               // as typed: "monitor-speed", "speed"
    protocol::EntryNumber value{};  // speed and angle, as typed
    protocol::Frame frame{};        // send: the frame as it goes on the line
    double interval_seconds = 5.0;  // watch, program: a sample starts this often
    long long count = 0;            // watch: rows to write; 0 until stopped
    std::optional<QString> output{};  // watch, program: the record's file; standard output without it
    bool append = false;            // watch, program: add to an existing record
    QString program_file{};         // program: the workout program to run
    bool dry_run = false;           // program: print its timeline, open nothing
    bool keep = false;              // program: kept as tovrane-workout keeps a run, folder and history
    QString climber{};              // program --keep: who climbed; empty, unnamed
    QString desk{};                 // program --keep: the desk's name; empty, $TOVRANE_DESK or the host's
    std::optional<QString> history{};  // program --keep: the history's URL, else $TOVRANE_HISTORY, else the local one
};

// A command line that cannot be run; nothing has been sent.
class UsageError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A program runs alone: parse_commands refuses it beside other commands.
std::vector<Command> parse_commands(const QStringList& words);

// The table of commands, for --help.
extern const char* const command_help;

}  // namespace ctl
