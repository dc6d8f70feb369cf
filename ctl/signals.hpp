#pragma once

// What ends a run of tovrane-ctl from outside: Ctrl+C, SIGTERM, a terminal or
// an ssh session that went away (SIGHUP; on Windows a closed console), and a
// reader that closed standard output. The first ends the run where it is:
// every wait of the link stops, and the run sends what it must (Stop) on its
// way out. A second signal ends the program at once, once the frame on the
// line, if any, is whole.

namespace ctl {

// Signal numbers as POSIX has them; the exit status is 128 plus the number.
inline constexpr int interrupt_signal = 2;    // SIGINT, Ctrl+C
inline constexpr int hang_up_signal = 1;      // SIGHUP
inline constexpr int terminate_signal = 15;   // SIGTERM
inline constexpr int broken_pipe_signal = 13; // SIGPIPE: standard output closed by its reader

// Installs the handlers for its lifetime; SIGPIPE is ignored meanwhile, so a
// closed standard output shows as a failed write and ends the run as a signal does.
class SignalsEndTheRun {
public:
    SignalsEndTheRun();
    ~SignalsEndTheRun();
    SignalsEndTheRun(const SignalsEndTheRun&) = delete;
    SignalsEndTheRun& operator=(const SignalsEndTheRun&) = delete;
};

// The signal that ended the run, or 0.
int ending_signal();

}  // namespace ctl
