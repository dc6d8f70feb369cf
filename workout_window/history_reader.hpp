#pragma once

// The history read on a thread of its own, so that a slow or absent server
// never holds up the window: ask() returns at once, and what was read comes
// back on the window's thread. refresh() connects to a shared history
// afresh, so a server restarted since is read again; when it cannot be used,
// this desk's own runs (the local history) are read instead, with a note
// that says why.

#include "history/database.hpp"
#include "history/location.hpp"
#include "history/reply_queue.hpp"
#include "history/work_queue.hpp"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <type_traits>

namespace history {
class ServerLine;
}

namespace workout_window {

class HistoryReader {
public:
    explicit HistoryReader(const history::Location& location);
    // A read under way is given up within a second.
    ~HistoryReader();
    HistoryReader(const HistoryReader&) = delete;
    HistoryReader& operator=(const HistoryReader&) = delete;

    // The asks after this one read the history connected afresh.
    void refresh();

    // `work(database)` on the reader's thread; then, on the window's thread
    // and while `receiver` lives, `take(result, note)`. `note` is empty when
    // the result is the whole history's; else why it is only this desk's,
    // or, with a default result, why nothing could be read.
    template <class Work, class Take>
    void ask(QObject* receiver, Work work, Take take)
    {
        using Result = std::invoke_result_t<Work&, history::Database&>;
        struct Taker {
            QPointer<QObject> receiver;
            Take take;
        };
        // Made and used on the window's thread; the reader's only hands it on.
        auto taker = std::make_shared<Taker>(Taker{receiver, std::move(take)});
        post([work = std::move(work), taker](history::Database& database) -> Answer {
            auto result = std::make_shared<Result>(work(database));
            return [taker, result](const QString& note) {
                if (taker->receiver)
                    taker->take(std::move(*result), note);
            };
        }, [taker](const QString& note) {
            if (taker->receiver)
                taker->take(Result{}, note);
        });
    }

private:
    using Answer = std::function<void(const QString& note)>;
    void post(std::function<Answer(history::Database&)> work, Answer failed);

    struct Reading;
    history::ReplyQueue replies_;
    std::shared_ptr<history::ServerLine> line_;
    std::shared_ptr<Reading> reading_;
    history::WorkQueue work_;
};

}  // namespace workout_window
