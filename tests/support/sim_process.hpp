#pragma once

// tovrane-sim started as a separate process, as an operator would start it.

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

class SimProcess {
public:
    explicit SimProcess(const QStringList& fault_options = {});
    ~SimProcess();

    // The symbolic link the simulator made to its device: what the operator types.
    QString port() const { return link_; }

    // Everything the simulator has logged so far, once `expected` is in it
    // (or five seconds have passed).
    QString log(const QString& expected = {});

    // SIGTERM, then the exit code (-1 if it did not end cleanly).
    int stop();

    QProcess& process() { return process_; }

private:
    QTemporaryDir dir_;
    QString link_;
    QProcess process_;
    QString log_;
};
