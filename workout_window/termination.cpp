#include "workout_window/termination.hpp"

#include "cli/signal_pipe.hpp"
#include "link/interrupts.hpp"

#include <QCoreApplication>

#include <atomic>

namespace workout_window {

namespace {

std::atomic<int> signal_number{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

// The first signal counts; the run it ends is already on its way to Stop.
void end_waits(int number) noexcept
{
    int none = 0;
    if (signal_number.compare_exchange_strong(none, number))
        serial_link::interrupt_waits();
}

}  // namespace

int signal_that_came()
{
    return signal_number.load();
}

void end_on_signals(std::function<void(int number)> ended)
{
    cli::hand_signals_to_event_loop(*QCoreApplication::instance(), end_waits, std::move(ended));
}

}  // namespace workout_window
