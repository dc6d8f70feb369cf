#include "workout_window/termination.hpp"

#include "link/interrupts.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>

#ifdef Q_OS_UNIX
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace workout_window {

namespace {

std::atomic<int> signal_number{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

}  // namespace

int signal_that_came()
{
    return signal_number.load();
}

#ifdef Q_OS_UNIX

namespace {

int signal_pipe[2] = {-1, -1};

// The first signal counts; the run it ends is already on its way to Stop.
void on_signal(int number)
{
    int none = 0;
    if (!signal_number.compare_exchange_strong(none, number))
        return;
    serial_link::interrupt_waits();
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void end_on_signals(std::function<void(int number)> ended)
{
    if (::pipe(signal_pipe) != 0)
        return;
    for (int fd : signal_pipe)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, ended = std::move(ended)] {
        unsigned char number = 0;
        if (::read(signal_pipe[0], &number, 1) != 1)
            return;
        notifier->setEnabled(false);
        ended(number);
    });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        sigaction(number, &action, nullptr);
}

#else

void end_on_signals(std::function<void(int)>) {}

#endif

}  // namespace workout_window
