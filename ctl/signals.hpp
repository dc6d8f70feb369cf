#pragma once

// What ends a run of tovrane-ctl from outside: Ctrl+C, SIGTERM, SIGQUIT
// (Ctrl+\\), SIGUSR1, SIGUSR2, SIGALRM, a terminal or an ssh session that went
// away (SIGHUP; on Windows a closed console), Ctrl+Z (SIGTSTP), and a reader
// that closed standard output (seen as it closes, ctl/output_watch.hpp, or
// at the next write). The first ends the run where it is: every
// wait of the link stops, and the run sends what it must (Stop) on its way
// out. A second signal ends the program at once, once the frame on the line,
// if any, is whole; where Stop is due, only once Stop's frame has gone out
// whole: a closed terminal sends two SIGHUPs at once, and the second must
// not cut the first one's Stop.

#include "ctl/output_watch.hpp"

#include <memory>

namespace ctl {

// Signal numbers as POSIX has them; the exit status is 128 plus the number.
inline constexpr int interrupt_signal = 2;    // SIGINT, Ctrl+C
inline constexpr int hang_up_signal = 1;      // SIGHUP
inline constexpr int terminate_signal = 15;   // SIGTERM
inline constexpr int broken_pipe_signal = 13; // SIGPIPE: standard output closed by its reader
inline constexpr int suspend_signal = 20;     // SIGTSTP, Ctrl+Z

// Installs the handlers for its lifetime; SIGPIPE is ignored meanwhile, so a
// closed standard output shows as a failed write and ends the run as a signal does.
class SignalsEndTheRun {
public:
    // `stop_due`: the run sends Stop on its way out (a program, or --stop-on-interrupt).
    explicit SignalsEndTheRun(bool stop_due);
    ~SignalsEndTheRun();
    SignalsEndTheRun(const SignalsEndTheRun&) = delete;
    SignalsEndTheRun& operator=(const SignalsEndTheRun&) = delete;

private:
    std::unique_ptr<OutputWatch> output_watch_;
};

// The signal that ended the run, or 0.
int ending_signal();

// After Ctrl+Z ended a run (its Stop sent): the process suspends as Ctrl+Z
// asks, and once continued it does not go on. Nothing where there is no
// Ctrl+Z (Windows).
void suspend_after_ctrl_z();

}  // namespace ctl
