#include "link/interrupts.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace serial_link {

namespace {

std::atomic<bool> interrupt_requested{false};
std::atomic<bool> nudged{false};
std::atomic<bool> interrupts_enabled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// A frame on the line, and the exit a second signal asked for meanwhile.
std::atomic<bool> frame_under_way{false};
std::atomic<int> exit_status_after_frame{-1};
std::atomic<bool> stop_gone_out{false};
std::atomic<int> exit_status_once_stopped{-1};
std::atomic<const char*> exit_line{nullptr};

// Says the line (a write that is safe in a signal handler) and ends the program.
[[noreturn]] void say_and_exit(int status) noexcept
{
    if (const char* line = exit_line.load()) {
        std::size_t length = 0;
        while (line[length] != '\0')
            ++length;
#ifdef _WIN32
        [[maybe_unused]] const int written = _write(2, line, static_cast<unsigned>(length));
#else
        [[maybe_unused]] const ssize_t written = ::write(2, line, length);
#endif
    }
    std::_Exit(status);
}
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

using Clock = std::chrono::steady_clock;

#ifdef _WIN32

// Without a pipe to sleep beside, a wait looks for an interrupt this often.
constexpr long long look_every_ms = 50;

void make_wakers() {}
void wake(int) noexcept {}
void drain(int) noexcept {}

// Sleeps up to `ms`; true when the port's descriptor hung up (never here).
bool nap(int ms, bool, long long = -1)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(ms, look_every_ms)));
    return false;
}

#else

// Two pipes: a byte in the first stands for an interrupt, in the second for a
// nudge; each stays there until taken back, so every wait under way or to
// come returns at once meanwhile.
int wakers[2][2] = {{-1, -1}, {-1, -1}};
constexpr int interrupt_waker = 0;
constexpr int nudge_waker = 1;

void make_wakers()
{
    for (auto& waker : wakers) {
        if (waker[0] >= 0 || ::pipe(waker) != 0)
            continue;
        for (int fd : waker) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
}

void wake(int which) noexcept
{
    const int saved = errno;  // a signal handler leaves errno as it found it
    const char byte = 1;
    if (wakers[which][1] >= 0)
        [[maybe_unused]] const ssize_t written = ::write(wakers[which][1], &byte, 1);
    errno = saved;
}

void drain(int which) noexcept
{
    char bytes[64];
    if (wakers[which][0] >= 0)
        while (::read(wakers[which][0], bytes, sizeof bytes) > 0) {
        }
}

// A waker's byte with no flag behind it (the flag was taken, or cleared,
// between the flag's store and the byte's write) would wake every later
// poll at once: it is taken back, and put there again when the flag was set
// meanwhile.
void settle(int which, const std::atomic<bool>& flag) noexcept
{
    if (flag.load())
        return;
    drain(which);
    if (flag.load())
        wake(which);
}

// Sleeps in poll() up to `ms` beside the wakers (the nudge's too, if
// `nudges`) and the port's descriptor `fd`, if any: for input when `input`,
// else for a hang-up only. True when the descriptor hung up.
bool poll_beside(int fd, int ms, bool nudges, bool input)
{
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {wakers[interrupt_waker][0], POLLIN, 0};
    const nfds_t nudge_at = count;
    if (nudges)
        fds[count++] = {wakers[nudge_waker][0], POLLIN, 0};
    const nfds_t port_at = count;
    if (fd >= 0)
        fds[count++] = {fd, static_cast<short>(input ? POLLIN : 0), 0};
    if (::poll(fds, count, ms) <= 0)
        return false;  // EINTR: a signal came, and the caller looks at why
    if (fds[0].revents & POLLIN)
        settle(interrupt_waker, interrupt_requested);
    if (nudges && (fds[nudge_at].revents & POLLIN))
        settle(nudge_waker, nudged);
    return fd >= 0 && (fds[port_at].revents & (POLLHUP | POLLERR | POLLNVAL));
}

bool nap(int ms, bool nudges, long long fd = -1)
{
    return poll_beside(static_cast<int>(fd), ms, nudges, false);
}

#endif

bool nudge_taken()
{
    if (!nudged.exchange(false))
        return false;
    drain(1);
    return true;
}

}  // namespace

void enable_interrupts() noexcept
{
    make_wakers();
    interrupts_enabled.store(true);
}

void interrupt_waits() noexcept
{
    interrupt_requested.store(true);
    wake(0);
}

// The interrupts so far are the caller's to act on (it reads what asked for
// them next). One that comes while this runs is kept: its flag is seen set
// again after the drain and its byte put back; a byte it writes after the
// drain is taken back by the next wait that finds no flag behind it.
void resume_waits() noexcept
{
    interrupt_requested.store(false);
    drain(0);
    if (interrupt_requested.load())
        wake(0);
}

bool take_interrupt() noexcept
{
    const bool taken = interrupt_requested.exchange(false);
    drain(0);
    if (interrupt_requested.load())
        wake(0);
    return taken;
}

bool waits_interrupted() noexcept
{
    return interrupt_requested.load();
}

void nudge() noexcept
{
    nudged.store(true);
    wake(1);
}

void exit_after_frame(int status) noexcept
{
    exit_status_after_frame.store(status);
    if (!frame_under_way.load())
        std::_Exit(status);
}

void exit_once_stopped(int status, const char* line) noexcept
{
    exit_line.store(line);
    exit_status_once_stopped.store(status);
    if (stop_gone_out.load() && !frame_under_way.load())
        say_and_exit(status);
}

void sleep_until(Clock::time_point when)
{
    if (!interrupts_enabled.load()) {
        std::this_thread::sleep_until(when);
        return;
    }
    for (auto now = Clock::now(); now < when; now = Clock::now()) {
        detail::throw_if_interrupted();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
        nap(detail::wait_piece_ms(left), false);
    }
    detail::throw_if_interrupted();
}

bool sleep_until_nudged(Clock::time_point when)
{
    return sleep_watching(when, -1) == Woke::nudge;
}

Woke sleep_watching(Clock::time_point when, long long fd)
{
    for (auto now = Clock::now(); now < when; now = Clock::now()) {
        detail::throw_if_interrupted();
        if (nudge_taken())
            return Woke::nudge;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
        if (nap(detail::wait_piece_ms(left), true, fd))
            return Woke::hang_up;
    }
    detail::throw_if_interrupted();
    return nudge_taken() ? Woke::nudge : Woke::time;
}

namespace detail {

void throw_if_interrupted()
{
    if (interrupt_requested.load())
        throw Interrupted("interrupted");
}

int wait_piece_ms(long long ms) noexcept
{
#ifdef _WIN32
    if (interrupts_enabled.load())
        ms = std::min(ms, look_every_ms);
#endif
    return static_cast<int>(std::clamp<long long>(ms, 0, 24LL * 60 * 60 * 1000));
}

int wait_for_input([[maybe_unused]] long long fd, int ms)
{
#ifdef _WIN32
    return ms;
#else
    if (!interrupts_enabled.load())
        return ms;
    poll_beside(static_cast<int>(fd), ms, false, true);
    throw_if_interrupted();
    return 0;
#endif
}

FrameUnderWay::FrameUnderWay() noexcept
{
    frame_under_way.store(true);
}

FrameUnderWay::~FrameUnderWay()
{
    frame_under_way.store(false);
    if (const int status = exit_status_after_frame.load(); status >= 0)
        std::_Exit(status);
    if (const int status = exit_status_once_stopped.load(); status >= 0 && stop_gone_out.load())
        say_and_exit(status);
}

void FrameUnderWay::stop_went_out() noexcept
{
    stop_gone_out.store(true);
}

}  // namespace detail

}  // namespace serial_link
