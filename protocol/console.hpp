#pragma once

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

}  // namespace protocol

namespace protocol {

// A command line that cannot be run, answered as command-line tools do: one
// line naming what is wrong, one pointing at --help, on standard error.
// Returns the exit status of a usage error, 2.
int usage_error(std::string_view program, std::string_view why);

}  // namespace protocol
