#include "window/termination.hpp"

#include "link/journal.hpp"
#include "link/serial_link.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace panel {

#ifdef Q_OS_UNIX

namespace {

// The handler only writes the signal's number to a pipe; the event loop reads
// it and does the rest, where Qt may be called.
int signal_pipe[2] = {-1, -1};

void on_signal(int number)
{
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(signal_pipe[1], &byte, 1);
}

}  // namespace

void close_on_termination(QSerialPort& ser)
{
    if (::pipe(signal_pipe) != 0)
        return;
    for (int fd : signal_pipe)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, &ser);
    QObject::connect(notifier, &QSocketNotifier::activated, &ser, [&ser, notifier] {
        unsigned char number = 0;
        if (::read(signal_pipe[0], &number, 1) != 1)
            return;
        notifier->setEnabled(false);
        serial_link::journaled(ser, "close", [&] { serial_link::close_port(ser); });
        QCoreApplication::exit(128 + number);
    });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        sigaction(number, &action, nullptr);
}

#else

void close_on_termination(QSerialPort&) {}

#endif

}  // namespace panel
