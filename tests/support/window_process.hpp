#pragma once

// A window program started as a process of its own, as from a terminal, for
// what its command line does before and without a window.

#include "support/own_folders.hpp"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

struct Run {
    int exit_code;
    QString out;
    QString err;
};

inline Run run_window_program(const QString& program, const QStringList& arguments,
                              const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    const QTemporaryDir own;
    QProcess process;
    process.setProcessEnvironment(with_own_folders(environment, own.path()));
    process.start(program, arguments);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
        return {-1, {}, "did not end: the window opened"};
    }
    return {process.exitCode(), QString::fromLocal8Bit(process.readAllStandardOutput()),
            QString::fromLocal8Bit(process.readAllStandardError())};
}

inline QProcessEnvironment without_display()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* variable : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        environment.remove(variable);
    return environment;
}
