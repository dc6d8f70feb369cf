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
    bool closing = false;
    bool done = false;
};

namespace {

class Sender {
public:
    explicit Sender(const Location& location) : location_(location), connection_(QUuid::createUuid().toString()) {}

    ~Sender()
    {
        QSqlDatabase::database(connection_, false).close();
        QSqlDatabase::removeDatabase(connection_);
    }

    // A row that cannot go out is dropped; the next one connects again.
    void send(const LiveRow& row)
    {
        QSqlDatabase db = QSqlDatabase::database(connection_, false);
        if (!db.isValid()) {
            db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection_);
            // A cut link otherwise holds a row in TCP's retries for a minute
            // after the link is back: given up after 5 s, the next row connects again.
            point_at_server(db, location_, {QStringLiteral("tcp_user_timeout=5000")});
        }
        if (!db.isOpen() && !db.open())
            return;
        QSqlQuery query(db);
        query.prepare(upsert);
        for (const QVariant& value :
             {text(row.climber), text(row.program), text(row.state), text(row.outcome), QVariant(row.step),
              QVariant(row.steps), text(row.step_label), QVariant(qint64(row.step_left_s)),
              QVariant(qint64(row.program_left_s)), QVariant(qint64(row.program_s)), QVariant(row.target_speed),
              QVariant(row.target_angle), row.speed ? QVariant(*row.speed) : QVariant(QMetaType::fromType<double>()),
              QVariant(row.distance_m)})
            query.addBindValue(value);
        if (!query.exec())
            db.close();  // a lost server: opened again for the next row
    }

private:
    Location location_;
    QString connection_;
};

}  // namespace

LivePublisher::LivePublisher(const Location& location) : mailbox_(std::make_shared<Mailbox>())
{
    std::thread([mailbox = mailbox_, location] {
        {
            Sender sender(location);
            std::unique_lock lock(mailbox->mutex);
            for (;;) {
                mailbox->wake.wait(lock, [&] { return mailbox->waiting || mailbox->closing; });
                if (!mailbox->waiting)
                    break;
                const LiveRow row = std::move(*mailbox->waiting);
                mailbox->waiting.reset();
                lock.unlock();
                sender.send(row);
                lock.lock();
            }
        }
        std::lock_guard lock(mailbox->mutex);
        mailbox->done = true;
        mailbox->finished.notify_all();
    }).detach();
}

LivePublisher::~LivePublisher()
{
    std::unique_lock lock(mailbox_->mutex);
    mailbox_->closing = true;
    mailbox_->wake.notify_all();
    // A hung server keeps the sender; the run's end is not held for it: with
    // the history's own send after it, the program ends well within 2 s of Stop.
    mailbox_->finished.wait_for(lock, std::chrono::milliseconds(500), [&] { return mailbox_->done; });
}

void LivePublisher::publish(const LiveRow& row)
{
    std::lock_guard lock(mailbox_->mutex);
    if (mailbox_->closing)
        return;
    mailbox_->waiting = row;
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

void LiveObserver::ended(const runner::Ending& ending)
{
    if (shown_)
        shown_->ended(ending);
    row_.state = ended_state(ending.outcome);
    row_.outcome = QString::fromLatin1(runner::outcome_word(ending.outcome));
    row_.step_left_s = 0;
    if (ending.outcome == runner::Outcome::finished)
        row_.program_left_s = 0;
    publish();
}

}  // namespace history
