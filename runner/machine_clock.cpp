#include "runner/machine_clock.hpp"

#include <algorithm>
#include <atomic>

#ifdef __linux__
#include <time.h>
#endif

namespace runner {

namespace {

std::atomic<std::chrono::nanoseconds::rep> advanced{0};

}  // namespace

MachineClock::time_point MachineClock::now() noexcept
{
#ifdef __linux__
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const duration since = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
#else
    const duration since =
        std::chrono::duration_cast<duration>(std::chrono::steady_clock::now().time_since_epoch());
#endif
    return time_point(since + duration(advanced.load()));
}

void advance_machine_clock(std::chrono::nanoseconds by) noexcept
{
    advanced += by.count();
}

std::chrono::steady_clock::time_point steady_time_of(MachineClock::time_point when) noexcept
{
    const auto left = when - MachineClock::now();
    return std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::max(left, MachineClock::duration::zero()));
}

}  // namespace runner
