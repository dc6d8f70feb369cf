#pragma once

// The history read on a thread of its own, so that a slow or absent server
// never holds up the window: read() returns at once, and the runs come back
// on the window's thread. Every read connects to a shared history afresh, so
// a server restarted since is read again; when it cannot be used, this desk's
// own runs (the local history) come back instead, with a line that says why.

#include "history/location.hpp"
#include "history/reply_queue.hpp"
#include "history/run.hpp"
#include "history/work_queue.hpp"
#include "workout_window/history_model.hpp"

#include <QObject>
#include <QStringList>

#include <memory>
#include <vector>

namespace history {
class ServerLine;
}

namespace workout_window {

class HistoryReader : public QObject {
    Q_OBJECT
public:
    explicit HistoryReader(const history::Location& location, QObject* parent = nullptr);
    // A read under way is given up within a second.
    ~HistoryReader() override;

    // Every run, newest first, with the climbers' names, through runs_read().
    void read();
    // The run `id`, whose folder is on another desk, as a FIT file in
    // `file`, from the samples the history keeps; said through said().
    void export_run(const QUuid& id, const QString& file);
    // The same run's samples as a record and a journal in a folder of the
    // reader's own, for tovrane-plot, through run_written(); the run's own
    // folder where the history keeps no samples of it.
    void write_run(const QUuid& id);

signals:
    // `note`: empty when the runs are the whole history; else why they are
    // only this desk's, or why none could be read.
    void runs_read(const SharedRuns& runs, const QStringList& climbers, const QString& note);
    // What became of an export_run(), or why a write_run() failed, as the
    // window says it; `alarm` when it failed.
    void said(const QString& line, bool alarm);
    void run_written(const QString& folder);

private:
    struct Reading;
    history::ReplyQueue replies_;
    std::shared_ptr<history::ServerLine> line_;
    std::shared_ptr<Reading> reading_;
    history::WorkQueue work_;
};

}  // namespace workout_window
