#include "history/writer.hpp"

#include "history/history.hpp"
#include "history/server_line.hpp"

namespace history {

// One thread's history, opened when first used; owned by that thread's jobs.
struct Writer::Side {
    Location location;
    ReplyQueue::Poster post;
    std::shared_ptr<ServerLine> line;
    Writer* writer;  // only ever used in a reply, on the writer's thread
    std::unique_ptr<History> history;
    QString error;
    std::unique_ptr<UnkeptRuns> unkept;  // the sending side's: runs the keeping side could not write

    History* open(bool say_why)
    {
        if (history)
            return history.get();
        try {
            history = std::make_unique<History>(
                location, [this](const QString& line) { post([w = writer, line] { emit w->said(line); }); }, line);
            history->on_cleared([this](const QString& line) { post([w = writer, line] { emit w->cleared(line); }); });
        } catch (const HistoryError& why) {
            error = QString::fromUtf8(why.what());
            if (say_why)
                post([w = writer, line = error] { emit w->said(line); });
        }
        return history.get();
    }

    UnkeptRuns& unkept_runs()
    {
        if (!unkept)
            unkept = std::make_unique<UnkeptRuns>(
                location, line, [this](const QString& said) { post([w = writer, said] { emit w->said(said); }); },
                [this](const QString& said) { post([w = writer, said] { emit w->cleared(said); }); });
        return *unkept;
    }
};

Writer::Writer(const Location& location, QObject* parent)
    : QObject(parent), location_(location), line_(std::make_shared<ServerLine>())
{
    keeping_side_ = std::make_shared<Side>(Side{location, replies_.poster(), line_, this, nullptr, {}, nullptr});
    sending_side_ = std::make_shared<Side>(Side{location, replies_.poster(), line_, this, nullptr, {}, nullptr});
    connect(&sync_timer_, &QTimer::timeout, this, &Writer::sync);
    if (location_.shared()) {
        sync_timer_.start(60'000);
        sync();
    }
}

Writer::~Writer()
{
    sync_timer_.stop();
    // Each history is let go on the thread that opened it, as Qt SQL asks.
    keeping_.post([side = keeping_side_] { side->history.reset(); });
    keeping_.finish();
    end_within_a_second(sending_, *line_, [side = sending_side_] {
        side->unkept.reset();
        side->history.reset();
    });
}

void Writer::keep(const Run& run)
{
    keeping_.post([side = keeping_side_, run] {
        History* history = side->open(false);
        QString why = side->error;  // a history that cannot be opened is said as the run it did not keep
        if (history)
            try {
                history->keep_here(run);
            } catch (const HistoryError& failure) {
                why = QString::fromUtf8(failure.what());
            }
        if (!why.isEmpty()) {
            // The folder is the run's only copy here: a shared history still gets it.
            const bool shared = side->location.shared();
            side->post([w = side->writer, run, why = shared ? why + QLatin1String(sent_without_it) : why, shared] {
                emit w->not_kept(run.id, why);
                if (shared)
                    w->send_unkept(run);
            });
            return;
        }
        const bool everywhere = !side->location.shared();
        side->post([w = side->writer, id = run.id, everywhere] {
            emit w->kept(id, everywhere);
            if (!everywhere)
                w->sync();
        });
    });
}

void Writer::send_unkept(const Run& run)
{
    sending_.post([side = sending_side_, run] { side->unkept_runs().add(run); });
    sync();
}

void Writer::sync()
{
    if (!location_.shared())
        return;
    if (sync_queued_) {
        sync_again_ = true;
        return;
    }
    sync_queued_ = true;
    sending_.post([side = sending_side_] {
        History* history = side->open(true);
        side->unkept_runs().send();
        const std::optional<int> sent = history ? history->send_unsent() : std::nullopt;
        side->post([w = side->writer, sent = sent.value_or(-1)] { w->synced_here(sent); });
    });
}

void Writer::synced_here(int sent)
{
    sync_queued_ = false;
    if (sent >= 0)
        emit synced(sent);
    if (sync_again_) {
        sync_again_ = false;
        sync();
    }
}

}  // namespace history
