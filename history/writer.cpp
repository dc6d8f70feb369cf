#include "history/writer.hpp"

#include "history/history.hpp"

#include <QTimer>

#include <memory>

namespace history {

// Lives on the writer's thread, with the history's connections.
class WriterWork : public QObject {
public:
    WriterWork(const Location& location, Writer& writer) : location_(location), writer_(writer) {}

    void start()
    {
        open();
        sync_timer_ = new QTimer(this);
        connect(sync_timer_, &QTimer::timeout, this, [this] { sync(); });
        sync_timer_->start(60'000);
        if (history_ && location_.shared())
            sync();
    }

    void keep(const Run& run)
    {
        // A history that cannot be opened is said once, as the run it did not keep.
        if (!open(false)) {
            emit writer_.not_kept(run.id, error_);
            return;
        }
        try {
            emit writer_.kept(run.id, history_->keep(run));
        } catch (const HistoryError& why) {
            emit writer_.not_kept(run.id, QString::fromUtf8(why.what()));
        }
    }

    void sync()
    {
        if (!open() || !location_.shared())
            return;
        try {
            emit writer_.synced(history_->sync());
        } catch (const HistoryError&) {
            // Said once by the history until the server is back.
        }
    }

    void stop() { history_.reset(); }

private:
    bool open(bool say_why = true)
    {
        if (history_)
            return true;
        try {
            history_ = std::make_unique<History>(location_, [this](const QString& line) { emit writer_.said(line); });
        } catch (const HistoryError& why) {
            error_ = QString::fromUtf8(why.what());
            if (say_why)
                emit writer_.said(error_);
            return false;
        }
        return true;
    }

    Location location_;
    Writer& writer_;
    std::unique_ptr<History> history_;
    QTimer* sync_timer_ = nullptr;
    QString error_;
};

Writer::Writer(const Location& location, QObject* parent) : QObject(parent), work_(new WriterWork(location, *this))
{
    work_->moveToThread(&thread_);
    connect(&thread_, &QThread::finished, work_, &QObject::deleteLater);
    thread_.start();
    QMetaObject::invokeMethod(work_, [work = work_] { work->start(); }, Qt::QueuedConnection);
}

Writer::~Writer()
{
    QMetaObject::invokeMethod(work_, [work = work_] { work->stop(); }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

void Writer::keep(const Run& run)
{
    QMetaObject::invokeMethod(work_, [work = work_, run] { work->keep(run); }, Qt::QueuedConnection);
}

void Writer::sync()
{
    QMetaObject::invokeMethod(work_, [work = work_] { work->sync(); }, Qt::QueuedConnection);
}

}  // namespace history
