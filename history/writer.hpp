#pragma once

// The history on threads of its own, for a window or a program whose own
// thread must never wait on a database: keep() and sync() return at once.
// A run is kept in the local history by one thread and sent to a shared one
// by another, so a server that is down, slow or hung delays nothing but the
// sending: every run after it is still kept here at once. What came of it is
// signalled on the writer's own thread. While the writer lives, what the
// shared history lacks is sent every minute and after every run, and so is a
// run the local history could not write (a full disk): its folder holds it
// meanwhile.

#include "history/location.hpp"
#include "history/reply_queue.hpp"
#include "history/run.hpp"
#include "history/work_queue.hpp"

#include <QObject>
#include <QTimer>
#include <QUuid>

#include <memory>

namespace history {

class ServerLine;

class Writer : public QObject {
    Q_OBJECT
public:
    // The history is opened on the writer's threads; a failure to open it is
    // signalled through said().
    explicit Writer(const Location& location, QObject* parent = nullptr);
    // Waits for the runs queued to be kept here. A send under way is given up
    // within a second: what it did not send stays unsent, for the next start.
    ~Writer() override;

    void keep(const Run& run);
    void sync();

signals:
    // In the local history; `everywhere` when that is the whole history, else
    // synced() follows once it was sent.
    void kept(const QUuid& id, bool everywhere);
    // Failed to keep locally: the folder is the run's only copy here. A
    // shared history still gets the run; while the server cannot take it,
    // said() tells so loudly.
    void not_kept(const QUuid& id, const QString& why);
    void synced(int sent);
    void said(const QString& line);
    // What said() told about the server, taken back: it is reached again.
    void cleared(const QString& line);

private:
    struct Side;
    void send_unkept(const Run& run);
    void synced_here(int sent);

    Location location_;
    ReplyQueue replies_;
    std::shared_ptr<ServerLine> line_;
    std::shared_ptr<Side> keeping_side_, sending_side_;
    QTimer sync_timer_;
    bool sync_queued_ = false, sync_again_ = false;
    WorkQueue keeping_;
    WorkQueue sending_;
};

}  // namespace history
