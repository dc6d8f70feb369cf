#include "cli/signal_pipe.hpp"

#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace cli {

#ifdef Q_OS_UNIX

namespace {

int signal_pipe[2] = {-1, -1};
InHandler in_handler_ = nullptr;

void on_signal(int number)
{
    if (in_handler_)
        in_handler_(number);
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void hand_signals_to_event_loop(QObject& owner, InHandler in_handler, std::function<void(int)> on_loop)
{
    if (::pipe(signal_pipe) != 0)
        return;
    for (int fd : signal_pipe)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    in_handler_ = in_handler;
    auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, &owner);
    QObject::connect(notifier, &QSocketNotifier::activated, &owner, [notifier, on_loop = std::move(on_loop)] {
        unsigned char number = 0;
        if (::read(signal_pipe[0], &number, 1) != 1)
            return;
        notifier->setEnabled(false);
        on_loop(number);
    });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        sigaction(number, &action, nullptr);
}

#else

void hand_signals_to_event_loop(QObject&, InHandler, std::function<void(int)>) {}

#endif

}  // namespace cli
