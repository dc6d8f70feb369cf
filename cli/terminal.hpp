#pragma once

#include <cstdio>

namespace cli {

// Whether the stream is a terminal a person reads, not a pipe or a file.
bool is_terminal(std::FILE* stream);

// How many columns the terminal has, asked each time (a window may be
// resized); 80 where it cannot tell.
int terminal_columns(std::FILE* stream);

}  // namespace cli
