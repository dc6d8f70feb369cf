#pragma once

// The machine's time, which a program's schedule keeps: it goes on while the
// computer is suspended (CLOCK_BOOTTIME on Linux; the steady clock elsewhere),
// so that a step found late after a suspend is seen as late. A test moves it
// ahead to play a suspend.

#include <chrono>

namespace runner {

struct MachineClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<MachineClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

// Moves the machine's time ahead of the computer's waits by `by`, as a
// suspend of that length would; for tests.
void advance_machine_clock(std::chrono::nanoseconds by) noexcept;

// The steady clock's time point that is `when` on the machine's clock, as
// far as a wait can tell now.
std::chrono::steady_clock::time_point steady_time_of(MachineClock::time_point when) noexcept;

}  // namespace runner
