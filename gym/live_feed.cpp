#include "gym/live_feed.hpp"

#include "history/server_line.hpp"

#include <QDate>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTime>
#include <QUuid>

namespace gym {

namespace {

QString one_line(const QSqlError& error)
{
    return error.text().simplified();
}

// The week as the hall counts it: from Monday 00:00 here.
qint64 start_of_week_s()
{
    const QDate today = QDate::currentDate();
    return QDateTime(today.addDays(1 - today.dayOfWeek()), QTime(0, 0)).toSecsSinceEpoch();
}

}  // namespace

LiveFeed::LiveFeed(const history::Location& location)
    : location_(location),
      connection_(QStringLiteral("gym-") + QUuid::createUuid().toString()),
      line_(std::make_unique<history::ServerLine>())
{
}

// A server whose processes hang still takes every byte: the line's watch
// ends the wait, and says so, where the driver would only say the socket shut.
QString LiveFeed::why_lost(const QSqlError& error) const
{
    if (line_->gave_up())
        return QStringLiteral("the server did not answer within %1 s")
            .arg(history::ServerLine::answer_limit.count() / 1000);
    return one_line(error);
}

LiveFeed::~LiveFeed()
{
    QSqlDatabase::database(connection_, false).close();
    QSqlDatabase::removeDatabase(connection_);
}

void LiveFeed::start()
{
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, [this] {
        if (connected_)
            read_board();
        else
            connect_to_server();
    });
    connect_to_server();
}

void LiveFeed::connect_to_server()
{
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    if (!db.isValid()) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection_);
        history::point_at_server(db, location_);
    }
    if (!db.open())
        return lose(one_line(db.lastError()));
    history::watch_socket_of(db, *line_);
    if (!db.driver()->subscribeToNotification(QLatin1String(history::live_channel)))
        return lose(one_line(db.driver()->lastError()));
    connect(db.driver(), &QSqlDriver::notification, this, &LiveFeed::read_live_rows_soon, Qt::UniqueConnection);
    connected_ = true;
    timer_->start(read_every_ms);
    read_board();
}

void LiveFeed::lose(const QString& why)
{
    connected_ = false;
    week_read_.invalidate();
    line_->use(-1);
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    if (db.isValid()) {
        db.driver()->disconnect(this);
        db.close();
    }
    timer_->start(retry_every_ms);
    emit lost(why);
}

// Every desk's NOTIFY that reached the driver while a read waited on the
// server is answered by one read after it, not one each.
void LiveFeed::read_live_rows_soon()
{
    if (live_read_due_)
        return;
    live_read_due_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            live_read_due_ = false;
            read_board();
        },
        Qt::QueuedConnection);
}

void LiveFeed::read_board()
{
    if (!connected_)
        return;
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    // The driver closes a connection whose server went away as it came.
    if (!db.isOpen())
        return lose(QStringLiteral("the server closed the connection"));
    BoardRead board;
    QSqlQuery live(db);
    live.setForwardOnly(true);
    const history::ServerLine::Call call(line_.get());
    if (!live.exec(QStringLiteral(
            "SELECT desk, climber, program, state, outcome, step, steps, step_label, step_left_s, program_left_s, "
            "program_s, target_speed, target_angle, speed, distance_m, "
            "(extract(epoch FROM clock_timestamp() - updated) * 1000)::bigint FROM live ORDER BY desk")))
        return lose(why_lost(live.lastError()));
    const qint64 now_ms = QDateTime::currentMSecsSinceEpoch();
    while (live.next()) {
        DeskState desk;
        desk.desk = live.value(0).toString();
        history::LiveRow& row = desk.row;
        row.climber = live.value(1).toString();
        row.program = live.value(2).toString();
        row.state = live.value(3).toString();
        row.outcome = live.value(4).toString();
        row.step = live.value(5).toInt();
        row.steps = live.value(6).toInt();
        row.step_label = live.value(7).toString();
        row.step_left_s = long(live.value(8).toLongLong());
        row.program_left_s = long(live.value(9).toLongLong());
        row.program_s = long(live.value(10).toLongLong());
        row.target_speed = live.value(11).toInt();
        row.target_angle = live.value(12).toInt();
        if (!live.isNull(13))
            row.speed = live.value(13).toDouble();
        row.distance_m = live.value(14).toDouble();
        desk.updated_ms = now_ms - live.value(15).toLongLong();
        board.desks.push_back(desk);
    }
    // Another read is due only once the desks have been quiet for a while.
    timer_->start(read_every_ms);
    board.week = week_;
    emit read(board);
    // The week's table changes only when a run is kept: read seldom, after
    // the live rows are shown, so that no tile waits on it.
    if (week_read_.isValid() && week_read_.elapsed() < week_every_ms)
        return;
    if (!read_week(db))
        return;
    week_read_.start();
    board.week = week_;
    emit read(board);
}

// Sent as one statement, not prepared: through a slow network each round
// trip counts, and the week's start is a number made here.
bool LiveFeed::read_week(QSqlDatabase& db)
{
    QSqlQuery week(db);
    week.setForwardOnly(true);
    const history::ServerLine::Call call(line_.get());
    if (!week.exec(QStringLiteral("SELECT climber, count(*), sum(seconds_climbed), sum(metres_climbed) FROM runs "
                                  "WHERE started_utc >= %1 GROUP BY climber ORDER BY 4 DESC, climber LIMIT 10")
                       .arg(start_of_week_s()))) {
        lose(why_lost(week.lastError()));
        return false;
    }
    week_.clear();
    while (week.next())
        week_.push_back(
            {week.value(0).toString(), week.value(1).toInt(), week.value(2).toLongLong(), week.value(3).toDouble()});
    return true;
}

}  // namespace gym
