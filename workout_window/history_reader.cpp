#include "workout_window/history_reader.hpp"

#include "history/history.hpp"

#include <memory>

namespace workout_window {

// Lives on the reader's thread, with the history's connections.
class HistoryReading : public QObject {
public:
    HistoryReading(const history::Location& location, HistoryReader& reader) : location_(location), reader_(reader)
    {
    }

    void read()
    {
        try {
            if (!history_)
                history_ = std::make_unique<history::History>(location_, [](const QString&) {});
        } catch (const history::HistoryError& why) {
            history_.reset();
            emit reader_.runs_read({}, {}, QString::fromUtf8(why.what()));
            return;
        }
        QString note;
        history::Database* database = nullptr;
        try {
            database = &history_->readable();
        } catch (const history::HistoryError& why) {
            note = QStringLiteral("The shared history cannot be reached (%1): this desk's own runs are listed.")
                       .arg(QString::fromUtf8(why.what()));
            database = &history_->local();
        }
        try {
            emit reader_.runs_read(database->runs(), database->climbers(), note);
        } catch (const history::HistoryError& why) {
            emit reader_.runs_read({}, {}, QString::fromUtf8(why.what()));
        }
    }

    void stop() { history_.reset(); }

private:
    history::Location location_;
    HistoryReader& reader_;
    std::unique_ptr<history::History> history_;
};

HistoryReader::HistoryReader(const history::Location& location, QObject* parent)
    : QObject(parent), work_(new HistoryReading(location, *this))
{
    qRegisterMetaType<std::vector<history::Run>>();
    work_->moveToThread(&thread_);
    connect(&thread_, &QThread::finished, work_, &QObject::deleteLater);
    thread_.start();
}

HistoryReader::~HistoryReader()
{
    QMetaObject::invokeMethod(work_, [work = work_] { work->stop(); }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

void HistoryReader::read()
{
    QMetaObject::invokeMethod(work_, [work = work_] { work->read(); }, Qt::QueuedConnection);
}

}  // namespace workout_window
