#pragma once

#include <cstdio>

namespace cli {

// Whether the stream is a terminal a person reads, not a pipe or a file.
bool is_terminal(std::FILE* stream);

}  // namespace cli
