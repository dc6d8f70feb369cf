#pragma once

#include <chrono>
#include <string_view>

namespace protocol {

// One line on standard output, flushed at once so that a pipe or a log file
// sees it while the panel runs.
void print_line(std::string_view line);

// Text without a line's end, flushed at once: a status line being rewritten.
void print_text(std::string_view text);

// One diagnostic line on standard error.
void print_diagnostic(std::string_view line);

// Called when a write to standard output fails (its reader has gone), once
// for each failed write. A program that ends on it sets one.
using OutputClosed = void (*)() noexcept;
void on_output_closed(OutputClosed handler);

// While one lives, the lines above are written in order by a thread of its
// own, so a terminal that stops reading (Ctrl+S, a stalled ssh session) holds
// up that thread and never the caller: a run keeps its machine's time. Lines
// wait until they can be written; of the text rewritten in place
// (print_text), only the newest waiting is kept. Its end writes what waits,
// for a second at most: a terminal held longer must not keep the program
// from ending, and what it has not taken by then is dropped.
class ConsoleAside {
public:
    ConsoleAside();
    ~ConsoleAside();
    ConsoleAside(const ConsoleAside&) = delete;
    ConsoleAside& operator=(const ConsoleAside&) = delete;
};

// Waits until what a ConsoleAside holds is written, for `at_most`; true once
// it is (at once where none lives). Before the process suspends itself, its
// last lines must be on the terminal, not waiting behind the suspension.
bool wait_for_console(std::chrono::milliseconds at_most);

}  // namespace protocol

namespace protocol {

// A command line that cannot be run, answered as command-line tools do: one
// line naming what is wrong, one pointing at --help, on standard error.
// Returns the exit status of a usage error, 2.
int usage_error(std::string_view program, std::string_view why);

}  // namespace protocol
