#include "cli/termination.hpp"

#include <QSocketNotifier>

#include <atomic>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace cli {

namespace {

std::atomic<int> first_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

}  // namespace

int signal_that_came()
{
    return first_signal.load();
}

#ifdef Q_OS_UNIX

namespace {

int signal_pipe[2] = {-1, -1};
AtOnce at_once_ = nullptr;

void on_signal(int number)
{
    int none = 0;
    if (!first_signal.compare_exchange_strong(none, number))
        return;
    if (at_once_)
        at_once_();
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void end_on_signals(QObject& owner, AtOnce at_once, std::function<void(int status)> ended)
{
    if (::pipe(signal_pipe) != 0)
        return;
    for (int fd : signal_pipe)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    at_once_ = at_once;
    first_signal.store(0);  // a new end to wait for: a test installs one a case
    auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, &owner);
    QObject::connect(notifier, &QSocketNotifier::activated, &owner, [notifier, ended = std::move(ended)] {
        unsigned char number = 0;
        if (::read(signal_pipe[0], &number, 1) != 1)
            return;
        notifier->setEnabled(false);
        ended(128 + number);
    });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        sigaction(number, &action, nullptr);
}

#else

void end_on_signals(QObject&, AtOnce, std::function<void(int)>) {}

#endif

}  // namespace cli
