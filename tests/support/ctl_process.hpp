#pragma once

// tovrane-ctl started as a process of its own, as a technician starts it.

#include "support/files.hpp"
#include "support/send_signal.hpp"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <csignal>
#include <stdexcept>
#include <unistd.h>

struct Ran {
    int exit_code;
    QString out;
    QString err;
};

inline void start_ctl(QProcess& ctl, const QStringList& arguments)
{
    ctl.start(QStringLiteral(TOVRANE_CTL_PATH), arguments);
    if (!ctl.waitForStarted(5000))
        throw std::runtime_error("tovrane-ctl did not start");
}

// tovrane-ctl piped into `head -n LINES`, which leaves after them: the next
// line tovrane-ctl writes finds no reader. The exit status is tovrane-ctl's.
inline void start_ctl_into_head(QProcess& ctl, int lines, const QStringList& arguments)
{
    // A group of its own, so that one that does not end is ended whole.
    ctl.setChildProcessModifier([] { ::setpgid(0, 0); });
    ctl.start("bash", QStringList{"-c", QString(R"("$0" "$@" | head -n %1; exit "${PIPESTATUS[0]}")").arg(lines),
                                  QStringLiteral(TOVRANE_CTL_PATH)}
                          + arguments);
    if (!ctl.waitForStarted(5000))
        throw std::runtime_error("bash did not start");
}

inline Ran finish(QProcess& ctl, int timeout_ms = 30000)
{
    // waitForFinished is false for a process that has ended already.
    if (ctl.state() != QProcess::NotRunning && !ctl.waitForFinished(timeout_ms)) {
        // The pipeline's tovrane-ctl too, not only the shell around it.
        const pid_t pid = static_cast<pid_t>(ctl.processId());
        if (::getpgid(pid) == pid)
            ::kill(-pid, SIGKILL);
        ctl.kill();
        ctl.waitForFinished();
        return {-1, {}, "tovrane-ctl did not end"};
    }
    return {ctl.exitStatus() == QProcess::NormalExit ? ctl.exitCode() : -1,
            QString::fromLocal8Bit(ctl.readAllStandardOutput()), QString::fromLocal8Bit(ctl.readAllStandardError())};
}

inline Ran ctl(const QStringList& arguments, int timeout_ms = 30000)
{
    QProcess process;
    start_ctl(process, arguments);
    return finish(process, timeout_ms);
}

inline QStringList on_port(const QString& port, const QStringList& commands)
{
    return QStringList{"--port", port} + commands;
}
