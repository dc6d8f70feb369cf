#pragma once

// The history read on a thread of its own, so that a slow or absent server
// never holds up the window: read() returns at once, and the runs come back
// to the window's thread by a queued signal. When a shared history cannot be
// reached, this desk's own runs (the local history) come back instead, with
// a line that says so.

#include "history/location.hpp"
#include "history/run.hpp"

#include <QObject>
#include <QStringList>
#include <QThread>

#include <vector>

namespace workout_window {

class HistoryReading;

class HistoryReader : public QObject {
    Q_OBJECT
public:
    explicit HistoryReader(const history::Location& location, QObject* parent = nullptr);
    ~HistoryReader() override;  // waits for a read under way

    // Every run, newest first, with the climbers' names, through runs_read().
    void read();

    QThread* thread_of_work() { return &thread_; }

signals:
    // `note`: empty when the runs are the whole history; else why they are
    // only this desk's, or why none could be read.
    void runs_read(const std::vector<history::Run>& runs, const QStringList& climbers, const QString& note);

private:
    QThread thread_;
    HistoryReading* work_;
};

}  // namespace workout_window
