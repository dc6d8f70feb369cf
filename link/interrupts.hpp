#pragma once

// The waits of the link that something outside the exchange ends: a signal
// in tovrane-ctl, a press in tovrane-workout. Interrupts, once enabled, end
// every wait of the link under way (the 0.1 s wait, the one-second read, a
// sleep) at once, and every one to come until resume_waits, which clears the
// interrupt: whoever calls it takes over whatever asked for it; a frame being
// written is finished first. On POSIX the waits sleep in poll() beside a
// pipe that the interrupt writes to, so they end within a millisecond; on
// Windows they wake every 50 ms to look. Until enabled, a wait sleeps in the
// kernel in one piece.

#include "link/link_error.hpp"

#include <chrono>

namespace serial_link {

void enable_interrupts() noexcept;
// Safe to call from a signal handler and from any thread.
void interrupt_waits() noexcept;
void resume_waits() noexcept;
bool waits_interrupted() noexcept;
// Takes the interrupts so far and clears them in one atomic step, so that
// none is lost between the look and the clear: true when there was one.
// One that comes after it stays for the next take.
bool take_interrupt() noexcept;

// Ends the program with `status` (std::_Exit) once the frame being written,
// if any, is whole and seen by the journal: at once when none is under way.
// A frame on the line is never cut in half. Safe to call from a signal handler.
void exit_after_frame(int status) noexcept;

// Where a run must send Stop on its way out: ends the program with `status`
// once Stop's frame has gone out whole (at once if it has already); until
// then it hurries nothing, so a second signal never ends a run before its
// Stop. `line`, a whole line, goes to standard error first: the end is said
// even where it cuts the run's own account short. Safe to call from a
// signal handler.
void exit_once_stopped(int status, const char* line) noexcept;

// Sleeps until `when`; an interrupt ends the sleep with Interrupted.
void sleep_until(std::chrono::steady_clock::time_point when);

// The same, but a nudge (from another thread) also ends it, early and
// without throwing: true when it did. A nudge that comes while nothing
// sleeps ends the next such sleep at once. Reads and the 0.1 s wait are
// never ended by a nudge: what nudges waits for the exchange under way.
bool sleep_until_nudged(std::chrono::steady_clock::time_point when);
void nudge() noexcept;

// What ended a sleep_watching.
enum class Woke { time, nudge, hang_up };

// sleep_until_nudged that also watches the port's descriptor `fd` (-1:
// none) for a hang-up, so that a lost device is seen within the sleep, not
// at the next read. Windows has no such watch: the next read sees the loss.
Woke sleep_watching(std::chrono::steady_clock::time_point when, long long fd);

namespace detail {

// For the link's own read: waits up to `ms` for input on the port's
// descriptor `fd`, returning early when it comes; an interrupt throws
// Interrupted. Returns how long Qt's own wait should then take: 0 where
// this waited already, `ms` where it cannot wait beside the port (Windows).
int wait_for_input(long long fd, int ms);

// Marks a frame under way, so that exit_after_frame waits for its end.
class FrameUnderWay {
public:
    FrameUnderWay() noexcept;
    ~FrameUnderWay();
    // The frame under way was Stop, and it went out whole.
    static void stop_went_out() noexcept;
    FrameUnderWay(const FrameUnderWay&) = delete;
    FrameUnderWay& operator=(const FrameUnderWay&) = delete;
};

void throw_if_interrupted();

// How long one piece of a wait may be: all of `ms` where an interrupt wakes
// the wait, at most 50 ms where it is looked for.
int wait_piece_ms(long long ms) noexcept;

}  // namespace detail

}  // namespace serial_link
