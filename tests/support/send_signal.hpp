#pragma once

#include <QProcess>

#include <csignal>
#include <stdexcept>
#include <sys/types.h>

// A signal to a process that still runs: once it has ended its id is 0, and
// kill(0, ...) would signal the test's whole process group, ctest with it.
inline void send_signal(const QProcess& process, int number)
{
    const pid_t pid = static_cast<pid_t>(process.processId());
    if (process.state() != QProcess::Running || pid <= 0)
        throw std::runtime_error("the process to signal has already ended");
    ::kill(pid, number);
}
