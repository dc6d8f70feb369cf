#include "ctl/signals.hpp"

#include "link/serial_link.hpp"
#include "protocol/console.hpp"

#include <atomic>
#include <csignal>

#ifdef _WIN32
#include <windows.h>
#endif

namespace ctl {

namespace {

std::atomic<int> signal_seen{0};
std::atomic<bool> stop_is_due{false};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

void end_run(int number) noexcept
{
    int none = 0;
    if (!signal_seen.compare_exchange_strong(none, number)) {
        if (stop_is_due.load())
            serial_link::exit_once_stopped(
                128 + number, "tovrane-ctl: Stop sent; a second signal ended it before Stop's reply came\n");
        else
            serial_link::exit_after_frame(128 + number);
        return;
    }
    serial_link::interrupt_waits();
}

// A closed standard output is said once: every later write fails the same way.
void output_closed() noexcept
{
    int none = 0;
    if (signal_seen.compare_exchange_strong(none, broken_pipe_signal))
        serial_link::interrupt_waits();
}

#ifdef _WIN32

// The run is over: a console being closed may take the process now.
std::atomic<bool> run_over{false};

BOOL WINAPI on_console_event(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT: end_run(interrupt_signal); return TRUE;
    case CTRL_BREAK_EVENT: end_run(terminate_signal); return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // Windows ends the process when this returns, and at the latest after
        // about 5 s: Stop is sent meanwhile.
        end_run(hang_up_signal);
        for (int waited = 0; !run_over.load() && waited < 4500; waited += 50)
            Sleep(50);
        return TRUE;
    default: return FALSE;
    }
}

#else

void on_signal(int number)
{
    end_run(number);
}

// Each ends a run as SIGTERM does; none may kill it without its Stop.
constexpr int handled[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP};
constexpr int handled_count = sizeof handled / sizeof handled[0];
struct sigaction saved[handled_count];
struct sigaction saved_pipe;

static_assert(SIGINT == interrupt_signal && SIGTERM == terminate_signal && SIGHUP == hang_up_signal
              && SIGPIPE == broken_pipe_signal && SIGTSTP == suspend_signal);

#endif

}  // namespace

SignalsEndTheRun::SignalsEndTheRun(bool stop_due)
{
    signal_seen.store(0);
    stop_is_due.store(stop_due);
    serial_link::enable_interrupts();
    serial_link::resume_waits();
    protocol::on_output_closed(output_closed);
#ifdef _WIN32
    run_over.store(false);
    SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // Ctrl+Z suspends a run that owes no Stop, as it always has.
    for (int i = 0; i < handled_count; ++i)
        if (handled[i] != SIGTSTP || stop_due)
            sigaction(handled[i], &action, &saved[i]);
        else
            sigaction(handled[i], nullptr, &saved[i]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &saved_pipe);
#endif
    output_watch_ = std::make_unique<OutputWatch>(output_closed);
}

SignalsEndTheRun::~SignalsEndTheRun()
{
    output_watch_.reset();
    protocol::on_output_closed(nullptr);
#ifdef _WIN32
    run_over.store(true);
    SetConsoleCtrlHandler(on_console_event, FALSE);
#else
    for (int i = 0; i < handled_count; ++i)
        sigaction(handled[i], &saved[i], nullptr);
    sigaction(SIGPIPE, &saved_pipe, nullptr);
#endif
}

int ending_signal()
{
    return signal_seen.load();
}

void suspend_after_ctrl_z()
{
#ifndef _WIN32
    if (ending_signal() != suspend_signal)
        return;
    protocol::print_diagnostic("stopped by Ctrl+Z: Stop sent; continued (fg), it ends here and does not go on");
    protocol::wait_for_console(std::chrono::seconds(1));
    ::raise(SIGSTOP);
#endif
}

}  // namespace ctl
