#pragma once

// The history on a thread of its own, for a window or a program whose own
// thread must never wait on a database: keep() and sync() return at once, the
// work is queued to the writer's thread, and what came of it is signalled.
// A server that is down or slow delays nothing but that thread. While the
// writer lives, what the shared history lacks is sent every minute.

#include "history/location.hpp"
#include "history/run.hpp"

#include <QObject>
#include <QThread>
#include <QUuid>

namespace history {

class WriterWork;

class Writer : public QObject {
    Q_OBJECT
public:
    // The history is opened on the writer's thread; a failure to open it
    // is signalled through said().
    explicit Writer(const Location& location, QObject* parent = nullptr);
    ~Writer() override;  // waits for what was queued

    void keep(const Run& run);
    void sync();

signals:
    // `everywhere`: in every history it belongs in; else in the local one.
    void kept(const QUuid& id, bool everywhere);
    // Failed to keep even locally: the folder is the run's only copy.
    void not_kept(const QUuid& id, const QString& why);
    void synced(int sent);
    void said(const QString& line);

private:
    QThread thread_;
    WriterWork* work_;
};

}  // namespace history
