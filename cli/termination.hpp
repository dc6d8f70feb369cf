#pragma once

// SIGTERM, SIGINT and SIGHUP (a terminal that closed) end a window program
// as closing its window does, with 128 + the signal's number. The handler
// notes the first signal, calls `at_once` (for tovrane-workout the link's
// interrupt_waits, so that a run under way sends Stop at once), and writes
// the number to a pipe; the event loop reads it and calls `ended` there,
// where Qt may be called. Later signals change nothing: the first one's end
// is already under way. Where there are no such signals (Windows), nothing
// is installed.

#include <QObject>

#include <functional>

namespace cli {

// Called in the handler itself, at the first signal: it must be safe there.
using AtOnce = void (*)() noexcept;

// `ended` runs on the event loop with the exit status, 128 + the first
// signal's number. The pipe's notifier is a child of `owner`.
void end_on_signals(QObject& owner, AtOnce at_once, std::function<void(int status)> ended);

// The first signal that came, or 0: what a run asks when its waits were ended.
int signal_that_came();

}  // namespace cli
