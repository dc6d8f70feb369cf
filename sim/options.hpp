#pragma once

#include <optional>
#include <string>

namespace sim {

struct Options {
    std::string link;                  // --link PATH: a symbolic link to the device
    bool silent = false;               // --silent: never answer
    int delay_ms = 0;                  // --delay MS: before each reply
    int flood = 0;                     // --flood N: N more bytes after each reply
    bool short_replies = false;        // --short: every reply cut to its first 3 bytes
    std::optional<int> hangup_after;   // --hangup-after N: close the line after N frames
    int baud = 9600;                   // --baud RATE: the line's rate for pacing replies
    bool paced = true;                 // --no-pacing: replies written at once
    int chunk_ms = 0;                  // --chunk-ms MS: bytes handed over in groups, as a USB adapter does
    bool help = false;                 // --help
    bool version = false;              // --version
};

// Throws std::invalid_argument with a usage message on a bad command line.
Options parse_options(int argc, char* argv[]);

// What --help prints: each option with one line on what it does.
extern const char* const usage;

}  // namespace sim
