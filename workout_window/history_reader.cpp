#include "workout_window/history_reader.hpp"

#include "history/history.hpp"
#include "history/server_line.hpp"

namespace workout_window {

// The reader's thread's history; owned by its jobs.
struct HistoryReader::Reading {
    history::Location location;
    history::ReplyQueue::Poster post;
    std::shared_ptr<history::ServerLine> line;
    HistoryReader* reader;  // only ever used in a reply, on the window's thread
    std::unique_ptr<history::History> history;

    void read()
    {
        try {
            if (!history)
                history = std::make_unique<history::History>(location, [](const QString&) {}, line);
        } catch (const history::HistoryError& why) {
            history.reset();
            answer({}, {}, QString::fromUtf8(why.what()));
            return;
        }
        if (location.shared()) {
            try {
                history::Database& shared = history->readable();
                std::vector<history::Run> runs = shared.runs();
                answer(std::move(runs), shared.climbers(), {});
                return;
            } catch (const history::HistoryError& why) {
                read_here(QStringLiteral("The shared history cannot be used (%1): this desk's own runs are listed.")
                              .arg(QString::fromUtf8(why.what())));
                return;
            }
        }
        read_here({});
    }

    void read_here(const QString& note)
    {
        try {
            history::Database& here = history->local();
            std::vector<history::Run> runs = here.runs();
            answer(std::move(runs), here.climbers(), note);
        } catch (const history::HistoryError& why) {
            answer({}, {}, QString::fromUtf8(why.what()));
        }
    }

    void answer(std::vector<history::Run> runs, QStringList climbers, QString note)
    {
        SharedRuns shared = std::make_shared<const std::vector<history::Run>>(std::move(runs));
        post([r = reader, runs = std::move(shared), climbers = std::move(climbers), note = std::move(note)] {
            emit r->runs_read(runs, climbers, note);
        });
    }
};

HistoryReader::HistoryReader(const history::Location& location, QObject* parent)
    : QObject(parent), line_(std::make_shared<history::ServerLine>()),
      reading_(std::make_shared<Reading>(Reading{location, replies_.poster(), line_, this, nullptr}))
{
}

HistoryReader::~HistoryReader()
{
    // The history is let go on the thread that opened it, as Qt SQL asks.
    history::end_within_a_second(work_, *line_, [reading = reading_] { reading->history.reset(); });
}

void HistoryReader::read()
{
    work_.post([reading = reading_] { reading->read(); });
}

}  // namespace workout_window
