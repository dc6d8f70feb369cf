#pragma once

// SIGTERM, SIGINT and SIGHUP (a terminal that closed) handed to the event
// loop of a window program, where Qt may be called: the handler only writes
// the signal's number to a pipe, and the loop reads it. Where there are no
// such signals (Windows), nothing is installed.

#include <QObject>

#include <functional>

namespace cli {

// Called in the handler itself, before the write: it must be safe there.
using InHandler = void (*)(int number) noexcept;

// `on_loop` runs on the event loop with the first signal's number; later
// ones are not read. The pipe's notifier is a child of `owner`.
void hand_signals_to_event_loop(QObject& owner, InHandler in_handler, std::function<void(int number)> on_loop);

}  // namespace cli
