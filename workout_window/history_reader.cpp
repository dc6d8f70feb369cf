#include "workout_window/history_reader.hpp"

#include "history/history.hpp"
#include "history/server_line.hpp"

namespace workout_window {

// The reader's thread's history; owned by its jobs.
struct HistoryReader::Reading {
    history::Location location;
    history::ReplyQueue::Poster post;
    std::shared_ptr<history::ServerLine> line;
    std::unique_ptr<history::History> history;
    history::Database* database = nullptr;  // what the asks read; null: connected at the next
    QString note;                           // why it is not the whole history

    void connect()
    {
        database = nullptr;
        note.clear();
        try {
            if (!history)
                history = std::make_unique<history::History>(location, [](const QString&) {}, line);
        } catch (const history::HistoryError& why) {
            history.reset();
            note = QString::fromUtf8(why.what());
            return;
        }
        if (location.shared()) {
            try {
                database = &history->readable();
                return;
            } catch (const history::HistoryError& why) {
                read_here_because(why);
                return;
            }
        }
        database = &history->local();
    }

    void read_here_because(const history::HistoryError& why)
    {
        note = QStringLiteral("The shared history cannot be used (%1): this desk's own runs are listed.")
                   .arg(QString::fromUtf8(why.what()));
        database = &history->local();
    }

    void answer(const std::function<Answer(history::Database&)>& work, const Answer& failed)
    {
        if (!database)
            connect();
        while (database) {
            try {
                post([answer = work(*database), note = note] { answer(note); });
                return;
            } catch (const history::HistoryError& why) {
                if (database != &history->local()) {
                    read_here_because(why);
                    continue;
                }
                note = QString::fromUtf8(why.what());
                database = nullptr;
            }
        }
        post([failed, note = note] { failed(note); });
    }
};

HistoryReader::HistoryReader(const history::Location& location)
    : line_(std::make_shared<history::ServerLine>()),
      reading_(std::make_shared<Reading>(Reading{location, replies_.poster(), line_, nullptr, nullptr, {}}))
{
}

HistoryReader::~HistoryReader()
{
    // The history is let go on the thread that opened it, as Qt SQL asks.
    history::end_within_a_second(work_, *line_, [reading = reading_] {
        reading->database = nullptr;
        reading->history.reset();
    });
}

void HistoryReader::refresh()
{
    work_.post([reading = reading_] { reading->database = nullptr; });
}

void HistoryReader::post(std::function<Answer(history::Database&)> work, Answer failed)
{
    work_.post([reading = reading_, work = std::move(work), failed = std::move(failed)] {
        reading->answer(work, failed);
    });
}

}  // namespace workout_window
