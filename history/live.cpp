#include "history/live.hpp"

#include "protocol/protocol.hpp"

#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QUuid>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace history {

namespace {

void exec(QSqlDatabase& db, const QString& statement)
{
    QSqlQuery query(db);
    if (!query.exec(statement))
        throw HistoryError(query.lastError().text().simplified().toStdString());
}

}  // namespace

// A desk reads every row (its own tile is one of many) and writes only its
// own, keyed by the role it logs in as.
QStringList live_table_statements()
{
    return {
        QStringLiteral("CREATE TABLE live ("
                       "desk TEXT PRIMARY KEY DEFAULT session_user,"
                       "climber TEXT NOT NULL,"
                       "program TEXT NOT NULL,"
                       "state TEXT NOT NULL CHECK (state IN "
                       "('running','paused','stopping','ended','device lost','failed')),"
                       "outcome TEXT NOT NULL,"
                       "step INTEGER NOT NULL,"
                       "steps INTEGER NOT NULL,"
                       "step_label TEXT NOT NULL,"
                       "step_left_s BIGINT NOT NULL,"
                       "program_left_s BIGINT NOT NULL,"
                       "program_s BIGINT NOT NULL,"
                       "target_speed INTEGER NOT NULL,"
                       "target_angle INTEGER NOT NULL,"
                       "speed DOUBLE PRECISION,"
                       "distance_m DOUBLE PRECISION NOT NULL,"
                       "updated TIMESTAMPTZ NOT NULL DEFAULT now())"),
        QStringLiteral("ALTER TABLE live ENABLE ROW LEVEL SECURITY"),
        // Desks that act as the role owning the tables are held to their own rows too.
        QStringLiteral("ALTER TABLE live FORCE ROW LEVEL SECURITY"),
        QStringLiteral("CREATE POLICY live_read ON live FOR SELECT USING (true)"),
        QStringLiteral("CREATE POLICY live_own_row_added ON live FOR INSERT WITH CHECK (desk = session_user)"),
        QStringLiteral("CREATE POLICY live_own_row_changed ON live FOR UPDATE "
                       "USING (desk = session_user) WITH CHECK (desk = session_user)"),
    };
}

namespace {

// One statement: the row, and the board told, in one round trip.
const QString upsert = QStringLiteral(
    "INSERT INTO live (desk, climber, program, state, outcome, step, steps, step_label, step_left_s, "
    "program_left_s, program_s, target_speed, target_angle, speed, distance_m, updated) "
    "VALUES (session_user, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, now()) "
    "ON CONFLICT (desk) DO UPDATE SET climber = EXCLUDED.climber, program = EXCLUDED.program, "
    "state = EXCLUDED.state, outcome = EXCLUDED.outcome, step = EXCLUDED.step, steps = EXCLUDED.steps, "
    "step_label = EXCLUDED.step_label, step_left_s = EXCLUDED.step_left_s, "
    "program_left_s = EXCLUDED.program_left_s, program_s = EXCLUDED.program_s, "
    "target_speed = EXCLUDED.target_speed, target_angle = EXCLUDED.target_angle, speed = EXCLUDED.speed, "
    "distance_m = EXCLUDED.distance_m, updated = now() "
    "RETURNING pg_notify('live', desk)");

QVariant text(const QString& value)
{
    return QVariant(value.isNull() ? QStringLiteral("") : value);
}

}  // namespace

void make_live_table_unless_there(QSqlDatabase& db)
{
    QSqlQuery there(db);
    if (!there.exec(QStringLiteral("SELECT to_regclass('live') IS NOT NULL")) || !there.next())
        throw HistoryError(there.lastError().text().simplified().toStdString());
    if (!there.value(0).toBool())
        for (const QString& statement : live_table_statements())
            exec(db, statement);
}

void prepare_live_table(QSqlDatabase& db)
{
    if (db.driverName() != QLatin1String("QPSQL"))
        return;
    exec(db, QStringLiteral("BEGIN"));
    try {
        // Two desks setting up at once: one makes the table, the other finds it.
        exec(db, QStringLiteral("SELECT pg_advisory_xact_lock(72656832)"));
        make_live_table_unless_there(db);
        exec(db, QStringLiteral("COMMIT"));
    } catch (const HistoryError&) {
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        throw;
    }
}

// The one-slot mailbox between the run's thread and the sender's. The
// sender's thread shares it, so that a sender still waiting on a hung
// server when the publisher goes can be let go without waiting for it.
struct LivePublisher::Mailbox {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;
    std::optional<LiveRow> waiting;
    std::chrono::steady_clock::time_point waiting_since;  // when it was given
    bool run_began = false;
    bool closing = false;
    bool done = false;
    // Held while `say` is told: the publisher, as it goes, lets go of it between two lines.
    std::mutex saying;
    Say say;
};

namespace {

using Steady = std::chrono::steady_clock;

// Why the server turned the row down, for the person at the desk.
QString refusal_text(const Location& location, const QSqlError& error)
{
    QString text = QStringLiteral("the hall's board is not told of this run: the history %1 refuses its live row (%2)")
                       .arg(location.text, error.text().simplified());
    if (error.nativeErrorCode() == QLatin1String("42P01"))
        text += QStringLiteral("; a history set up by an older version has no live table: 'tovrane-history setup', "
                               "run by its owner, makes it");
    return text + QStringLiteral("; tried again at the next run");
}

// The sender's side of the mailbox, on its own thread.
class Sender {
public:
    Sender(const Location& location, LivePublisher::Mailbox& mailbox)
        : location_(location), mailbox_(mailbox), connection_(QUuid::createUuid().toString())
    {
    }

    ~Sender()
    {
        upsert_.reset();
        QSqlDatabase::database(connection_, false).close();
        QSqlDatabase::removeDatabase(connection_);
    }

    // Until the publisher closes: each row given, and the heartbeat between them.
    void run()
    {
        std::unique_lock lock(mailbox_.mutex);
        for (;;) {
            const auto news = [this] { return mailbox_.waiting || mailbox_.closing; };
            if (beat_due_)
                mailbox_.wake.wait_until(lock, *beat_due_, news);
            else
                mailbox_.wake.wait(lock, news);
            if (std::exchange(mailbox_.run_began, false))
                refused_ = false;
            LiveRow row;
            if (mailbox_.waiting) {
                last_ = std::move(*mailbox_.waiting);
                last_given_ = mailbox_.waiting_since;
                mailbox_.waiting.reset();
                row = last_;
            } else if (mailbox_.closing) {
                return;
            } else {
                row = heartbeat();  // nothing given since the beat fell due
            }
            lock.unlock();
            send(row);
            lock.lock();
        }
    }

private:
    // The last row again, its clocks run on by the whole seconds since it
    // was given, as the board's tile runs them on between rows: the tile
    // reads the same times, to the second, before the beat and after it.
    LiveRow heartbeat() const
    {
        LiveRow row = last_;
        if (row.state == QLatin1String("running")) {
            const auto gone = std::chrono::duration_cast<std::chrono::seconds>(Steady::now() - last_given_);
            const long gone_s = long(gone.count());
            row.step_left_s = std::max(0L, row.step_left_s - gone_s);
            row.program_left_s = std::max(0L, row.program_left_s - gone_s);
        }
        return row;
    }

    // A row that cannot go out is dropped; the next one (or the heartbeat) connects again.
    void send(const LiveRow& row)
    {
        beat_due_.reset();
        if (refused_)
            return;
        // A run under way is heard from again soon, whatever came of this row.
        if (row.outcome.isEmpty())
            beat_due_ = Steady::now() + live_heartbeat;
        QSqlDatabase db = QSqlDatabase::database(connection_, false);
        if (!db.isValid()) {
            db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection_);
            // A cut link otherwise holds a row in TCP's retries for a minute
            // after the link is back: given up after 5 s, the next row connects again.
            point_at_server(db, location_, {QStringLiteral("tcp_user_timeout=5000")});
        }
        if (!db.isOpen()) {
            upsert_.reset();
            if (!db.open())
                return;
        }
        // Prepared once a connection: through a slow network each row then
        // costs one round trip, not a prepare, an execute and a deallocate.
        if (!upsert_) {
            QSqlQuery query(db);
            // The server prepares the statement: a table it lacks is said here.
            if (!query.prepare(upsert) && !(set_up_a_new_history(db, query.lastError()) && query.prepare(upsert)))
                return fail(db, query.lastError());
            upsert_ = std::move(query);
        }
        int place = 0;
        for (const QVariant& value :
             {text(row.climber), text(row.program), text(row.state), text(row.outcome), QVariant(row.step),
              QVariant(row.steps), text(row.step_label), QVariant(qint64(row.step_left_s)),
              QVariant(qint64(row.program_left_s)), QVariant(qint64(row.program_s)), QVariant(row.target_speed),
              QVariant(row.target_angle), row.speed ? QVariant(*row.speed) : QVariant(QMetaType::fromType<double>()),
              QVariant(row.distance_m)})
            upsert_->bindValue(place++, value);
        if (!upsert_->exec())
            fail(db, upsert_->lastError());
    }

    // A gym's first desk, on a database nothing has set up yet, makes the
    // tables at its run's end if its role may: its live row makes its own
    // table at once, so that the board sees this first run too. A history
    // set up by an older version is left to its owner's setup.
    bool set_up_a_new_history(QSqlDatabase& db, const QSqlError& error)
    {
        if (error.nativeErrorCode() != QLatin1String("42P01") || db.tables().contains(QStringLiteral("schema_version")))
            return false;
        try {
            prepare_live_table(db);
            return true;
        } catch (const HistoryError&) {
            return false;  // a role that may not make it: the missing table is said
        }
    }

    void fail(QSqlDatabase& db, const QSqlError& error)
    {
        upsert_.reset();
        db.close();  // a lost server: opened again for the next row
        // SQLSTATE class 42, a missing table or column or a missing grant,
        // is the server's setup: trying again cannot mend it within the run.
        if (error.nativeErrorCode().startsWith(QLatin1String("42"))) {
            refused_ = true;
            beat_due_.reset();
            say(refusal_text(location_, error));
        }
    }

    void say(const QString& line)
    {
        const std::lock_guard saying(mailbox_.saying);
        if (mailbox_.say)
            mailbox_.say(line);
    }

    Location location_;
    LivePublisher::Mailbox& mailbox_;
    QString connection_;
    std::optional<QSqlQuery> upsert_;  // on connection_, while it is open
    LiveRow last_;
    Steady::time_point last_given_;
    std::optional<Steady::time_point> beat_due_;
    bool refused_ = false;  // until the next run
};

}  // namespace

LivePublisher::LivePublisher(const Location& location, Say say) : mailbox_(std::make_shared<Mailbox>())
{
    mailbox_->say = std::move(say);
    std::thread([mailbox = mailbox_, location] {
        Sender(location, *mailbox).run();
        std::lock_guard lock(mailbox->mutex);
        mailbox->done = true;
        mailbox->finished.notify_all();
    }).detach();
}

LivePublisher::~LivePublisher()
{
    {
        std::unique_lock lock(mailbox_->mutex);
        mailbox_->closing = true;
        mailbox_->wake.notify_all();
        // A hung server keeps the sender; the run's end is not held for it: with
        // the history's own send after it, the program ends well within 2 s of Stop.
        mailbox_->finished.wait_for(lock, std::chrono::milliseconds(500), [&] { return mailbox_->done; });
    }
    const std::lock_guard saying(mailbox_->saying);
    mailbox_->say = nullptr;
}

void LivePublisher::run_began()
{
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->run_began = true;
}

void LivePublisher::publish(const LiveRow& row)
{
    std::lock_guard lock(mailbox_->mutex);
    if (mailbox_->closing)
        return;
    mailbox_->waiting = row;
    mailbox_->waiting_since = Steady::now();
    mailbox_->wake.notify_all();
}

QString ended_state(runner::Outcome outcome)
{
    switch (outcome) {
    case runner::Outcome::finished:
    case runner::Outcome::stopped:
    case runner::Outcome::signalled:
    case runner::Outcome::closed:
        return QStringLiteral("ended");
    case runner::Outcome::lost:
        return QStringLiteral("device lost");
    case runner::Outcome::late:
    case runner::Outcome::no_reply:
    case runner::Outcome::failed:
        break;
    }
    return QStringLiteral("failed");
}

LiveObserver::LiveObserver(LivePublisher& publisher, const QString& climber, const QString& program,
                           runner::Observer* shown)
    : publisher_(publisher), shown_(shown)
{
    publisher_.run_began();
    row_.climber = climber;
    row_.program = program;
    row_.state = QStringLiteral("running");
}

void LiveObserver::take_step(std::size_t k)
{
    if (k >= program_.steps.size())
        return;
    const workout::Step& step = program_.steps[k];
    row_.step = int(k) + 1;
    row_.steps = int(program_.steps.size());
    row_.step_label = QString::fromStdString(workout::step_title(step));
    row_.target_speed = step.speed;
    row_.target_angle = step.angle;
    row_.program_s = program_.total_seconds;
}

void LiveObserver::publish()
{
    publisher_.publish(row_);
}

void LiveObserver::step_began(std::size_t k, const workout::Program& program, const runner::Progress& progress)
{
    if (shown_)
        shown_->step_began(k, program, progress);
    program_ = program;
    take_step(k);
    row_.step_left_s = progress.step_left_s;
    row_.program_left_s = progress.program_left_s;
    publish();
}

void LiveObserver::sampled(const runner::Sample& sample)
{
    if (shown_)
        shown_->sampled(sample);
    bool read = false;
    const double speed = QString::fromStdString(sample.speed).toDouble(&read);
    row_.speed = read ? std::optional<double>(speed) : std::nullopt;
    const double length = QString::fromStdString(sample.length).toDouble(&read);
    if (read) {
        if (last_length_)
            row_.distance_m += protocol::length_rise(*last_length_, length);
        last_length_ = length;
    }
    publish();
}

void LiveObserver::progress(const runner::Progress& progress)
{
    if (shown_)
        shown_->progress(progress);
    take_step(progress.step);
    row_.step_left_s = progress.step_left_s;
    row_.program_left_s = progress.program_left_s;
    row_.state = progress.device_lost ? QStringLiteral("device lost")
                 : progress.paused    ? QStringLiteral("paused")
                                      : QStringLiteral("running");
    publish();
}

void LiveObserver::plan_changed(const workout::Program& program)
{
    if (shown_)
        shown_->plan_changed(program);
    program_ = program;
    take_step(std::size_t(row_.step > 0 ? row_.step - 1 : 0));
    publish();
}

void LiveObserver::said(const std::string& line)
{
    if (shown_)
        shown_->said(line);
}

void LiveObserver::stopping(runner::Outcome outcome)
{
    if (shown_)
        shown_->stopping(outcome);
    row_.state = QStringLiteral("stopping");
    publish();
}

// The clocks stay as the run left them, as a pause leaves them: a run cut
// short reads how much of it was left, beside its bar, and only a run that
// ran to its end reads 0:00 and 0:00.
void LiveObserver::ended(const runner::Ending& ending)
{
    if (shown_)
        shown_->ended(ending);
    row_.state = ended_state(ending.outcome);
    row_.outcome = QString::fromLatin1(runner::outcome_word(ending.outcome));
    if (ending.outcome == runner::Outcome::finished) {
        row_.step_left_s = 0;
        row_.program_left_s = 0;
    }
    publish();
}

}  // namespace history
