/*
 * Runs the simulator as a child process whose device link lies in a temporary folder of its own.
 * Construction succeeds only once the first output line has named that link. Later output gathers
 * in log_, which stop() also tops up after the process has ended by itself.
 */
#include "support/sim_process.hpp"

#include <QDeadlineTimer>

#include <stdexcept>

SimProcess::SimProcess(const QStringList& fault_options) : link_(dir_.filePath("tovrane-sim"))
{
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral(TOVRANE_SIM_PATH), QStringList{"--link", link_} + fault_options);
    // The first line names the device, once the link is in place.
    if (!process_.waitForStarted(5000) || !process_.waitForReadyRead(5000))
        throw std::runtime_error("tovrane-sim did not start");
    // The first bytes may be only part of a line, so this waits on until the line is whole or five
    // seconds bring nothing more.
    while (!process_.canReadLine() && process_.waitForReadyRead(5000)) {
    }
    const QString ready = QString::fromLocal8Bit(process_.readLine());
    if (!ready.contains(link_))
        throw std::runtime_error("tovrane-sim said: " + ready.toStdString());
}

SimProcess::~SimProcess()
{
    if (process_.state() != QProcess::NotRunning)
        stop();
}

QString SimProcess::log(const QString& expected)
{
    QDeadlineTimer deadline(5000);
    log_ += QString::fromLocal8Bit(process_.readAllStandardOutput());
    while (!log_.contains(expected) && !deadline.hasExpired() && process_.waitForReadyRead(deadline.remainingTime()))
        log_ += QString::fromLocal8Bit(process_.readAllStandardOutput());
    return log_;
}

int SimProcess::stop()
{
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
        return -1;
    }
    log();
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}
