#pragma once

// Runs a piece of the panel with standard output and standard error sent to
// files, at the descriptor level, so only lines the code flushed itself are seen.

#include <functional>
#include <string>

struct Console {
    std::string out;
    std::string err;
};

Console capture_console(const std::function<void()>& run);
