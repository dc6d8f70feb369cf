#pragma once

// The reading bytes and what the readouts show for them: one table for the
// conversion itself and for the window that shows it.

#include <utility>
#include <vector>

struct ReadingCase {
    int byte;
    const char* shown;
};

// Speed: 250 and above mean a stopped machine, shown as 0.0 without a value.
inline const std::vector<ReadingCase> speed_cases{{0, "4920.0"}, {1, "492.0"}, {5, "98.4"}, {16, "30.8"},
                                                  {48, "10.2"},  {100, "4.9"}, {249, "2.0"}, {250, "0.0"},
                                                  {255, "0.0"}};

inline const std::vector<ReadingCase> length_cases{{0, "0.0"},   {1, "0.1"},    {6, "0.5"},
                                                   {100, "8.2"}, {125, "10.2"}, {255, "20.9"}};
