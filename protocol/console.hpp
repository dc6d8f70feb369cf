#pragma once

#include <string_view>

namespace protocol {

// One line on standard output, flushed at once so that a pipe or a log file
// sees it while the panel runs.
void print_line(std::string_view line);

// One diagnostic line on standard error.
void print_diagnostic(std::string_view line);

}  // namespace protocol
