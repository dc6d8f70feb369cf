#pragma once

// SIGINT, SIGTERM and SIGHUP (a terminal that closed) end tovrane-workout as
// closing its window does, with 128 + the signal's number: the handler ends
// the link's waits at once, so that a run under way sends Stop within a
// fraction of a second, and the event loop hears of it through a pipe. Where
// there are no such signals (Windows), nothing is installed.

#include <functional>

namespace workout_window {

// `ended` runs on the event loop with the signal's number, once a signal came.
void end_on_signals(std::function<void(int number)> ended);

// The signal that came, or 0: what a run asks when its waits were ended.
int signal_that_came();

}  // namespace workout_window
