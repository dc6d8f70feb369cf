/*
 * Keeps the climbers' runs, with their steps and samples, in a local SQLite file or on a shared
 * PostgreSQL server, through nearly the same SQL. A Database owns one named Qt connection:
 * connect() opens it, checks a local file and prepares the schema, and the other methods fetch it
 * by name through db(). Runs go in through keep(), alone or between begin_batch() and
 * commit_batch(); lists come out through select(), on which page_of_runs() and each_run() build.
 * fail() turns a failed statement into the exception the caller sees, while damage to a local file
 * is thrown as DamagedHistory.
 */
#include "history/database.hpp"

#include "history/private_files.hpp"
#include "history/schema.hpp"
#include "history/server_line.hpp"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QFileInfo>
#include <QDeadlineTimer>
#include <QDir>
#include <QThread>
#include <QTimeZone>

#include <algorithm>

namespace history {

namespace {

// The order is a contract: run_of_row() reads these columns by position and keep() binds its
// twenty values in the same sequence. started_utc, day and sent (positions 2, 3 and 19) are
// written but not read back into a Run. A column put in the middle would shift every later index.
const QString run_columns = QStringLiteral(
    "id, started, started_utc, day, ended, climber, program, program_hash, port, planned_seconds, metres_planned, "
    "seconds_climbed, metres_climbed, steps_done, steps, outcome, stop_answered, folder, desk, sent");

// SQLite's result codes that mean the file is not a database, or damaged.
bool damaged_file(const QSqlError& error)
{
    // 26 is SQLITE_NOTADB and 11 is SQLITE_CORRUPT; Qt hands the codes over as text.
    const QString code = error.nativeErrorCode();
    return code == QLatin1String("26") || code == QLatin1String("11");
}

QString one_line(const QSqlError& error)
{
    const QString text = error.text().simplified();
    // A connection the server closed (a restart) can come back with no text.
    return text.isEmpty() ? QStringLiteral("the connection was lost") : text;
}

// What a person can do about a server's failure, from its SQLSTATE when the
// server sent one, else from libpq's words about the connection.
ServerError::Problem problem_of(const QSqlError& error, const QString& why)
{
    const QString code = error.nativeErrorCode();
    // Class 28 is a failed login, such as 28P01 for a wrong password; 42501 is a login that worked
    // but lacks a privilege.
    if (code.startsWith(QLatin1String("28")) || code == QLatin1String("42501"))
        return ServerError::Problem::refused;
    if (code == QLatin1String("3D000"))
        return ServerError::Problem::no_database;
    // Both parts are needed. A message that role "board" does not exist lacks the first and is
    // caught below as refused; a pg_hba.conf refusal that names a database lacks the second and
    // ends there too.
    if (why.contains(QLatin1String("database \"")) && why.contains(QLatin1String("does not exist")))
        return ServerError::Problem::no_database;
    for (const char* refusal : {"password authentication failed", "no password supplied", "authentication failed",
                                "pg_hba.conf", "permission denied", "role \""})
        if (why.contains(QLatin1String(refusal)))
            return ServerError::Problem::refused;
    return ServerError::Problem::unreachable;
}

QString problem_text(ServerError::Problem problem)
{
    switch (problem) {
    case ServerError::Problem::refused:
        return QLatin1String(refusal_words);
    case ServerError::Problem::no_database:
        return QStringLiteral("no such database");
    case ServerError::Problem::unreachable:
        break;
    }
    return QStringLiteral("the server cannot be reached");
}

// SQLite does not wait out a lock for every statement: changing the journal
// mode, or reading while another desk's connection changes it, is refused at
// once. Such a statement is tried again until the file's usual 30 s have passed.
bool exec_when_free(QSqlQuery& query, const QString& statement)
{
    // The deadline is looked at only after a refusal, so the statement is tried at least once. An
    // error other than a lock returns at once, and query.lastError() still tells the caller why.
    QDeadlineTimer deadline(std::chrono::seconds(30));
    for (;;) {
        if (query.exec(statement))
            return true;
        const QString code = query.lastError().nativeErrorCode();
        // 5 is SQLITE_BUSY, a lock held by another connection; 6 is SQLITE_LOCKED, a conflict
        // within one connection or a shared cache.
        const bool locked = code == QLatin1String("5") || code == QLatin1String("6");
        if (!locked || deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
}

// SQLite takes the file's write lock at once, so that a second desk's
// writer waits for it at the start rather than failing at the commit.
QString begin_statement(const Location& location)
{
    return location.shared() ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE");
}

// Qt binds a null QString as NULL; the columns hold "" for "none".
QVariant text(const QString& value)
{
    return QVariant(value.isNull() ? QStringLiteral("") : value);
}

// Expects a query standing on a row whose columns are run_columns. step_runs and samples are not
// filled here, only by run(), so a Run from a page or from each_run() would lose both if it were
// handed to keep() elsewhere.
Run run_of_row(const QSqlQuery& query)
{
    Run run;
    run.id = QUuid(query.value(0).toString());
    run.started = from_local_time_text(query.value(1).toString());
    run.ended = from_local_time_text(query.value(4).toString());
    run.climber = query.value(5).toString();
    run.program = query.value(6).toString();
    run.program_hash = query.value(7).toString();
    run.port = query.value(8).toString();
    run.planned_seconds = query.value(9).toLongLong();
    run.metres_planned = query.value(10).toDouble();
    run.seconds_climbed = query.value(11).toLongLong();
    run.metres_climbed = query.value(12).toDouble();
    run.steps_done = query.value(13).toInt();
    run.steps = query.value(14).toInt();
    run.outcome = query.value(15).toString();
    run.stop_answered = query.value(16).toInt() != 0;
    run.folder = query.value(17).toString();
    run.desk = query.value(18).toString();
    return run;
}

// The column a list is ordered by, as the engine compares it.
QString order_column(RunOrder order, bool postgresql)
{
    // PostgreSQL's own collation orders names as a language would; the
    // window orders them by their characters' codes, as SQLite does.
    const auto text = [postgresql](const char* column) {
        return QLatin1String(column) + (postgresql ? QStringLiteral(" COLLATE \"C\"") : QString());
    };
    // The result is put into the SQL text itself, since a placeholder can stand for a value but
    // not for a column; every name returned is fixed here.
    switch (order) {
    case RunOrder::started:
        break;
    case RunOrder::climber:
        return text("climber");
    case RunOrder::program:
        return text("program");
    case RunOrder::seconds_climbed:
        return QStringLiteral("seconds_climbed");
    case RunOrder::metres_climbed:
        return QStringLiteral("metres_climbed");
    case RunOrder::steps_done:
        return QStringLiteral("steps_done");
    case RunOrder::outcome:
        return text("outcome");
    case RunOrder::desk:
        return text("desk");
    }
    return QStringLiteral("started_utc");
}

// The partner of order_column(): for each order it gives the run's value in that same column, to
// be bound as the place where the next page starts. If the two disagreed, pages would skip or
// repeat runs. The start is in whole seconds since the epoch, as keep() writes started_utc.
QVariant order_value(RunOrder order, const Run& run)
{
    switch (order) {
    case RunOrder::started:
        break;
    case RunOrder::climber:
        return run.climber;
    case RunOrder::program:
        return run.program;
    case RunOrder::seconds_climbed:
        return qlonglong(run.seconds_climbed);
    case RunOrder::metres_climbed:
        return run.metres_climbed;
    case RunOrder::steps_done:
        return run.steps_done;
    case RunOrder::outcome:
        return run.outcome;
    case RunOrder::desk:
        return run.desk;
    }
    return run.started.toSecsSinceEpoch();
}

}  // namespace

// A shared history gets a line, the caller's or a new one; a local file gets none even if one was
// passed, and fail() takes a null line_ to mean a local history. The random connection name keeps
// several Database objects apart in Qt's registry, which is common to the whole process.
Database::Database(const Location& location, std::shared_ptr<ServerLine> line)
    : location_(location), line_(location.shared() ? (line ? std::move(line) : std::make_shared<ServerLine>()) : nullptr),
      connection_(QUuid::createUuid().toString())
{
    try {
        connect();
    } catch (const HistoryError&) {
        // A constructor that throws runs no destructor, so the connection is taken out of Qt's
        // registry here. connect()'s own QSqlDatabase has gone out of scope by now, as
        // removeDatabase() needs.
        QSqlDatabase::database(connection_, false).close();
        QSqlDatabase::removeDatabase(connection_);
        throw;
    }
}

void Database::connect()
{
    const Location& location = location_;
    QSqlDatabase db = QSqlDatabase::addDatabase(
        location.shared() ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE"), connection_);
    if (!db.isValid())
        fail(QStringLiteral("open"), QStringLiteral("Qt has no %1 driver").arg(db.driverName()));
    if (location.shared()) {
        point_at_server(db, location);
    } else {
        const QString folder = QFileInfo(location.path).absolutePath();
        // Only the default location's folder is made: a path given with a
        // mistyped folder would start a new, empty history there.
        // Compared as paths: QFileInfo takes two files that do not exist for one.
        if (QFileInfo(location.path).absoluteFilePath() == QFileInfo(local_history_path()).absoluteFilePath()) {
            if (!QDir().mkpath(folder))
                fail(QStringLiteral("open"), QStringLiteral("cannot make the folder %1").arg(folder));
        } else if (!QFileInfo(folder).isDir())
            fail(QStringLiteral("open"), QStringLiteral("the folder %1 does not exist").arg(folder));
        if (const QString why = make_private_file(location.path); !why.isEmpty())
            fail(QStringLiteral("open"), why);
        db.setDatabaseName(location.path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=30000"));
    }
    // The reason can be left empty because fail() has its own words for a cut line.
    if (line_ && line_->is_cut())
        fail(QStringLiteral("open"), QString());
    if (!db.open())
        fail(QStringLiteral("open"), db.lastError());
    const ServerLine::Call call(line_.get());
    if (location.shared()) {
        watch_socket_of(db, *line_);
    } else {
        check_file(db);
        // WAL mode is recorded in the file and lasts, but foreign_keys belongs to the connection
        // and has to be switched on at each open.
        for (const QString& pragma : {QStringLiteral("PRAGMA journal_mode=WAL"), QStringLiteral("PRAGMA foreign_keys=ON")}) {
            QSqlQuery query(db);
            if (exec_when_free(query, pragma))
                continue;
            // A file checked earlier today shows its damage here first.
            if (damaged_file(query.lastError()))
                throw DamagedHistory(QStringLiteral("the history %1 is damaged: %2")
                                         .arg(location_.text, one_line(query.lastError()))
                                         .toStdString());
            fail(QStringLiteral("open"), query.lastError());
        }
    }
    try {
        // Both handlers add the history's name to the message. Damage stays a DamagedHistory, so
        // that the caller can still tell it from a failure to open.
        prepare_schema(db);
    } catch (const DamagedHistory& bad) {
        throw DamagedHistory(QStringLiteral("the history %1 is damaged: %2")
                                 .arg(location_.text, QString::fromUtf8(bad.what()))
                                 .toStdString());
    } catch (const HistoryError& bad) {
        fail(QStringLiteral("open"), QString::fromStdString(bad.what()));
    }
}

// SQLite says a damaged page when a statement reads it, so the whole file is
// read through (a quick check, 0.7 s at 100,000 runs) once a day at most: the
// day of the last check is the file's user_version.
void Database::check_file(QSqlDatabase& db) const
{
    // The stamp is a Julian day number, such as 2451545 for 1 January 2000, which fits the integer
    // SQLite keeps as user_version. A new file holds 0, which never equals today, so it is checked
    // at its first open.
    const qint64 today = QDate::currentDate().toJulianDay();
    QSqlQuery check(db);
    if (exec_when_free(check, QStringLiteral("PRAGMA user_version")) && check.next()
        && check.value(0).toLongLong() == today)
        return;
    // If reading the stamp failed, the first test stops here and that error is explained below.
    // quick_check(1) stops at the first problem and answers with one row: ok, or what is wrong.
    if (!check.lastError().isValid() && exec_when_free(check, QStringLiteral("PRAGMA quick_check(1)")) && check.next()
        && check.value(0).toString() == QLatin1String("ok")) {
        // The result is not looked at: a stamp that could not be written costs only another check
        // at the next open.
        exec_when_free(check, QStringLiteral("PRAGMA user_version = %1").arg(today));
        return;
    }
    const QSqlError error = check.lastError();
    // Without an error, quick_check ran and its row names the problem, which counts as damage.
    // With an error, only the two codes of damaged_file() do; a lock that outlasted the wait, for
    // one, goes to fail() as an ordinary failure.
    const QString why = error.isValid() ? one_line(error) : check.value(0).toString().simplified();
    if (!error.isValid() || damaged_file(error))
        throw DamagedHistory(QStringLiteral("the history %1 is damaged: %2").arg(location_.text, why).toStdString());
    fail(QStringLiteral("open"), why);
}

Database::~Database()
{
    // The line is a shared pointer that the caller may hold too, so it can outlive this connection
    // and is given -1 before the connection closes. No query made on the connection may still
    // exist when removeDatabase() runs.
    if (line_)
        line_->use(-1);
    QSqlDatabase::database(connection_, false).close();
    QSqlDatabase::removeDatabase(connection_);
}

QSqlDatabase Database::db()
{
    return QSqlDatabase::database(connection_, false);
}

void Database::fail(const QString& what, const QString& why) const
{
    // The empty QSqlError carries no SQLSTATE, so for a shared history problem_of() judges by the
    // words of why alone.
    fail(what, QSqlError(), why);
}

void Database::fail(const QString& what, const QSqlError& error) const
{
    fail(what, error, one_line(error));
}

void Database::fail(const QString& what, const QSqlError& error, const QString& why) const
{
    // Every path from here throws, and callers count on it: run() goes straight on to read rows
    // after its check. The line is asked before the error is judged, because a cut or an expired
    // wait is the real cause whatever text the driver gives.
    const QString head = QStringLiteral("cannot %1 the history %2: ").arg(what, location_.text);
    if (!line_)
        throw HistoryError((head + why).toStdString());
    if (line_->is_cut())
        throw ServerError(ServerError::Problem::unreachable,
                          (head + QStringLiteral("the program ended before the server answered")).toStdString());
    if (line_->gave_up())
        throw ServerError(ServerError::Problem::unreachable,
                          (head + QStringLiteral("the server did not answer within %1 s")
                                      .arg(std::chrono::duration_cast<std::chrono::seconds>(line_->limit()).count()))
                              .toStdString());
    const ServerError::Problem problem = problem_of(error, why);
    throw ServerError(problem, (head + QStringLiteral("%1 (%2)").arg(problem_text(problem), why)).toStdString());
}

void Database::fail_read(const QSqlError& error)
{
    // With today's stamp left in the file, check_file() would return early at the next open and
    // skip the full check; 0 forces it. An error that is not damage, or that comes from a server,
    // takes the ordinary way through fail().
    if (!location_.shared() && damaged_file(error)) {
        // The next open reads the whole file through, and rebuilds it.
        QSqlQuery(db()).exec(QStringLiteral("PRAGMA user_version = 0"));
        throw DamagedHistory(
            QStringLiteral("the history %1 is damaged: %2").arg(location_.text, one_line(error)).toStdString());
    }
    fail(QStringLiteral("read"), error);
}

bool Database::keep(const Run& run, bool sent)
{
    const ServerLine::Call call(line_.get());
    QSqlDatabase connection = db();
    QSqlQuery query(connection);
    // Within a batch the transaction is already open, so the run gets a savepoint instead and can
    // fail without undoing the runs before it. PostgreSQL needs this: after an error it refuses
    // further statements until a rollback.
    if (!query.exec(in_batch_ ? QStringLiteral("SAVEPOINT run") : begin_statement(location_)))
        fail(QStringLiteral("write"), query.lastError());
    auto give_up = [&](const QSqlQuery& failed) {
        // The error is copied before anything else runs. ROLLBACK TO undoes the run but leaves the
        // savepoint standing, so RELEASE has to remove it. The closing fail() throws, so the code
        // after a give_up() call is reached only when the statement worked.
        const QSqlError why = failed.lastError();
        if (in_batch_) {
            QSqlQuery(connection).exec(QStringLiteral("ROLLBACK TO run"));
            QSqlQuery(connection).exec(QStringLiteral("RELEASE run"));
        } else
            QSqlQuery(connection).exec(QStringLiteral("ROLLBACK"));
        fail(QStringLiteral("write"), why);
    };
    // A run whose id is already there is left as it stands, even if the one given now differs, so
    // handing over the same run twice does no harm.
    query.prepare(QStringLiteral("INSERT INTO runs (%1) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
                                 "ON CONFLICT (id) DO NOTHING")
                      .arg(run_columns));
    // run() and mark_sent() look the id up in this same form without braces.
    const QString id = run.id.toString(QUuid::WithoutBraces);
    // The start is stored three ways: local time, UTC seconds to sort and search by, and the local
    // date for the day filters. A run begun at 00:30 on 10 May at UTC+2 has 10 May as its day,
    // though its started_utc falls at 22:30 on 9 May.
    for (const QVariant& value :
         {QVariant(id), text(local_time_text(run.started)), QVariant(run.started.toSecsSinceEpoch()),
          QVariant(run.started.date().toString(Qt::ISODate)), text(local_time_text(run.ended)),
          text(run.climber), text(run.program), text(run.program_hash), text(run.port),
          QVariant(qlonglong(run.planned_seconds)), QVariant(run.metres_planned), QVariant(qlonglong(run.seconds_climbed)),
          QVariant(run.metres_climbed), QVariant(run.steps_done), QVariant(run.steps), text(run.outcome),
          QVariant(run.stop_answered ? 1 : 0), text(run.folder), text(run.desk), QVariant(sent ? 1 : 0)})
        query.addBindValue(value);
    if (!query.exec())
        give_up(query);
    // No affected row means the id was there already: the steps and samples are skipped with it,
    // the transaction is still closed below, and the caller gets false.
    const bool added = query.numRowsAffected() == 1;
    if (added) {
        QSqlQuery step(connection);
        step.prepare(QStringLiteral("INSERT INTO run_steps (run, number, label, planned_seconds, speed, angle, started, "
                                    "ended, speed_after) VALUES (?,?,?,?,?,?,?,?,?)"));
        int number = 0;
        for (const StepRun& done : run.step_runs) {
            // After each exec() the next addBindValue() starts again at the first placeholder, so
            // one prepared statement serves all the steps. Numbers run from 1 in the order of
            // step_runs, and run() sorts by them.
            for (const QVariant& value :
                 {QVariant(id), QVariant(++number), text(done.label), QVariant(qlonglong(done.planned_seconds)),
                  QVariant(done.speed), QVariant(done.angle), text(local_time_text(done.started)),
                  text(local_time_text(done.ended)), QVariant(done.speed_after)})
                step.addBindValue(value);
            if (!step.exec())
                give_up(step);
        }
        // In the run's own transaction: a run is never kept without the samples it came with.
        if (!run.samples.isEmpty()) {
            QSqlQuery samples(connection);
            samples.prepare(QStringLiteral("INSERT INTO run_samples (run, samples) VALUES (?, ?)"));
            samples.addBindValue(id);
            samples.addBindValue(run.samples);
            if (!samples.exec())
                give_up(samples);
        }
    }
    // RELEASE only folds the run into the batch. There, true means added but not yet durable,
    // which it becomes with commit_batch().
    if (!query.exec(in_batch_ ? QStringLiteral("RELEASE run") : QStringLiteral("COMMIT")))
        give_up(query);
    return added;
}

void Database::begin_batch()
{
    const ServerLine::Call call(line_.get());
    QSqlQuery query(db());
    // The flag is set only once the transaction is open, so after a failure here keep() still
    // opens its own. There is one flag and one transaction, so batches do not nest.
    if (!query.exec(begin_statement(location_)))
        fail(QStringLiteral("write"), query.lastError());
    in_batch_ = true;
}

void Database::commit_batch()
{
    const ServerLine::Call call(line_.get());
    // Cleared before COMMIT is tried, so that keep() goes back to transactions of its own even if
    // it fails. A failed COMMIT loses the whole batch, including runs for which keep() returned
    // true.
    in_batch_ = false;
    QSqlQuery query(db());
    if (!query.exec(QStringLiteral("COMMIT"))) {
        const QSqlError why = query.lastError();
        QSqlQuery(db()).exec(QStringLiteral("ROLLBACK"));
        fail(QStringLiteral("write"), why);
    }
}

QSqlQuery Database::select(const QString& columns, const Filter& filter, const QString& rest,
                           const QVariantList& rest_values)
{
    const ServerLine::Call call(line_.get());
    // 1=1 lets every condition, those in rest too, begin with AND whether or not another stands
    // before it. The values are gathered in the order of their question marks, with rest_values
    // last because rest ends the statement.
    QString where = QStringLiteral(" WHERE 1=1");
    QVariantList values;
    if (!filter.climber.isEmpty()) {
        where += QStringLiteral(" AND climber = ?");
        values.append(filter.climber);
    }
    if (!filter.program.isEmpty()) {
        where += QStringLiteral(" AND program = ?");
        values.append(filter.program);
    }
    // The days are each run's own local days; the moments a day away on
    // either side hold every offset from UTC, and let the index of
    // started_utc find them.
    constexpr qint64 a_day = 24 * 3600;
    // For since 10 May the bound is 9 May 00:00 UTC: a run at 00:30 on 10 May at UTC+14 is 10:30
    // on 9 May in UTC and still gets in. For until 10 May it is 12 May 00:00 UTC, not included.
    // The test on day then drops the surplus.
    if (filter.since.isValid()) {
        where += QStringLiteral(" AND started_utc >= ? AND day >= ?");
        values.append(filter.since.startOfDay(QTimeZone::utc()).toSecsSinceEpoch() - a_day);
        values.append(filter.since.toString(Qt::ISODate));
    }
    if (filter.until.isValid()) {
        where += QStringLiteral(" AND started_utc < ? AND day <= ?");
        values.append(filter.until.addDays(1).startOfDay(QTimeZone::utc()).toSecsSinceEpoch() + a_day);
        values.append(filter.until.toString(Qt::ISODate));
    }
    QSqlQuery query(db());
    // Rows can be read once, from first to last, and are not all held in memory. With PostgreSQL
    // no other statement may run on this connection until they have been read.
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT %1 FROM runs%2 %3").arg(columns, where, rest));
    for (const QVariant& value : values + rest_values)
        query.addBindValue(value);
    if (!query.exec())
        fail_read(query.lastError());
    return query;
}

std::vector<Run> Database::page_of_runs(const Page& page, const Run* after)
{
    // Ties in the column chosen are listed newest first, as in the list by
    // date; a page goes on after its last run's values in that order.
    const QString key = order_column(page.order, location_.shared());
    const QString way = page.descending ? QStringLiteral("DESC") : QStringLiteral("ASC");
    const QString beyond = page.descending ? QStringLiteral("<") : QStringLiteral(">");
    QString rest;
    QVariantList values;
    if (after) {
        const QVariant started = after->started.toSecsSinceEpoch();
        const QVariant id = after->id.toString(QUuid::WithoutBraces);
        // The first bound lets the column's index find where the page starts.
        if (page.order == RunOrder::started) {
            // Descending, after a run at second 1000, this asks for started_utc <= 1000 and either
            // an earlier second or a greater id: first the rest of the runs at 1000, then older
            // ones. As nothing is counted from the top, runs added meanwhile do not shift the
            // page.
            rest = QStringLiteral(" AND started_utc %1= ? AND (started_utc %1 ? OR id > ?)").arg(beyond);
            values = {started, started, id};
        } else {
            const QVariant value = order_value(page.order, *after);
            // By steps_done descending, after a run of 8 steps at second 1000, there follow runs
            // of fewer steps, then those of 8 that started earlier, then any of that same second
            // with a greater id. Without the first bound an older run of 9 steps would match
            // started_utc < 1000 and be listed twice. started_utc keeps its < in both directions
            // because its order below is always DESC.
            rest = QStringLiteral(" AND %1 %2= ? AND (%1 %2 ? OR started_utc < ? OR (started_utc = ? AND id > ?))")
                       .arg(key, beyond);
            values = {value, value, started, started, id};
        }
    }
    if (page.order == RunOrder::started)
        rest += QStringLiteral(" ORDER BY started_utc %1, id").arg(way);
    else
        rest += QStringLiteral(" ORDER BY %1 %2, started_utc DESC, id").arg(key, way);
    rest += QStringLiteral(" LIMIT %1").arg(page.rows);
    QSqlQuery query = select(run_columns, page.filter, rest, values);
    // The Call inside select() ended when it returned, and fetching the rows can wait on the
    // server again.
    const ServerLine::Call call(line_.get());
    std::vector<Run> runs;
    while (query.next())
        runs.push_back(run_of_row(query));
    if (query.lastError().isValid())
        fail_read(query.lastError());
    return runs;
}

void Database::each_run(const Filter& filter, const std::function<void(const Run&)>& take)
{
    QSqlQuery query = select(run_columns, filter, QStringLiteral("ORDER BY started_utc DESC, id"));
    // The rows come as they are read: the server's bound holds for each thousand.
    std::optional<ServerLine::Call> call;
    // Rows 0, 1000, 2000 and so on each begin a new Call, so a long history is not held to one
    // time limit as a whole.
    for (int row = 0;; ++row) {
        if (row % 1000 == 0) {
            call.reset();
            call.emplace(line_.get());
        }
        if (!query.next())
            break;
        // Rows are still arriving while take runs, so it must not use this Database: on PostgreSQL
        // another statement would lose those not yet read.
        take(run_of_row(query));
    }
    // next() gives false at the end and on an error alike, and only lastError() tells them apart.
    // Runs already handed to take are not called back.
    call.reset();
    if (query.lastError().isValid())
        fail_read(query.lastError());
}

std::vector<Run> Database::runs(const Filter& filter)
{
    std::vector<Run> runs;
    each_run(filter, [&runs](const Run& run) { runs.push_back(run); });
    return runs;
}

std::optional<Run> Database::run(const QUuid& id)
{
    const ServerLine::Call call(line_.get());
    QSqlQuery query(db());
    query.prepare(QStringLiteral("SELECT %1 FROM runs WHERE id = ?").arg(run_columns));
    query.addBindValue(id.toString(QUuid::WithoutBraces));
    if (!query.exec())
        fail(QStringLiteral("read"), query.lastError());
    // An unknown id is an ordinary answer, not a failure.
    if (!query.next())
        return std::nullopt;
    Run run = run_of_row(query);
    QSqlQuery steps(db());
    steps.prepare(QStringLiteral("SELECT label, planned_seconds, speed, angle, started, ended, speed_after FROM run_steps "
                                 "WHERE run = ? ORDER BY number"));
    steps.addBindValue(id.toString(QUuid::WithoutBraces));
    if (!steps.exec())
        fail(QStringLiteral("read"), steps.lastError());
    while (steps.next())
        run.step_runs.push_back({steps.value(0).toString(), long(steps.value(1).toLongLong()), steps.value(2).toInt(),
                                 steps.value(3).toInt(), from_local_time_text(steps.value(4).toString()),
                                 from_local_time_text(steps.value(5).toString()), steps.value(6).toInt()});
    QSqlQuery samples(db());
    samples.prepare(QStringLiteral("SELECT samples FROM run_samples WHERE run = ?"));
    samples.addBindValue(id.toString(QUuid::WithoutBraces));
    if (!samples.exec())
        fail(QStringLiteral("read"), samples.lastError());
    // keep() writes no samples row for a run without samples, so finding none leaves run.samples
    // empty and is no error.
    if (samples.next())
        run.samples = samples.value(0).toByteArray();
    return run;
}

std::vector<QUuid> Database::unsent()
{
    const ServerLine::Call call(line_.get());
    QSqlQuery query(db());
    // Oldest first, and ids only; run() fetches the whole of each.
    if (!query.exec(QStringLiteral("SELECT id FROM runs WHERE sent = 0 ORDER BY started_utc")))
        fail(QStringLiteral("read"), query.lastError());
    std::vector<QUuid> ids;
    while (query.next())
        ids.emplace_back(query.value(0).toString());
    return ids;
}

void Database::mark_sent(const QUuid& id)
{
    const ServerLine::Call call(line_.get());
    QSqlQuery query(db());
    query.prepare(QStringLiteral("UPDATE runs SET sent = 1 WHERE id = ?"));
    query.addBindValue(id.toString(QUuid::WithoutBraces));
    // An id that is not kept here changes no row and raises no error.
    if (!query.exec())
        fail(QStringLiteral("write"), query.lastError());
}

int Database::rename_climber(const QString& from, const QString& to)
{
    const ServerLine::Call call(line_.get());
    QSqlQuery query(db());
    // If the new name already has runs, the two climbers become one, and renaming back would take
    // both sets along.
    query.prepare(QStringLiteral("UPDATE runs SET climber = ? WHERE climber = ?"));
    query.addBindValue(to);
    query.addBindValue(from);
    if (!query.exec())
        fail(QStringLiteral("write"), query.lastError());
    return query.numRowsAffected();
}

QStringList Database::climbers()
{
    const ServerLine::Call call(line_.get());
    QSqlQuery query(db());
    if (!query.exec(QStringLiteral("SELECT DISTINCT climber FROM runs")))
        fail(QStringLiteral("read"), query.lastError());
    QStringList names;
    while (query.next())
        names.append(query.value(0).toString());
    // As a person looks for a name, not in the database's byte order.
    std::sort(names.begin(), names.end(),
              [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    return names;
}

QStringList Database::programs()
{
    const ServerLine::Call call(line_.get());
    QSqlQuery query(db());
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT DISTINCT program FROM runs")))
        fail_read(query.lastError());
    QStringList names;
    while (query.next())
        names.append(query.value(0).toString());
    // By the characters' codes, unlike climbers(): Zigzag comes before alpine, since capitals have
    // the lower codes.
    std::sort(names.begin(), names.end());
    return names;
}

QStringList Database::folders()
{
    const ServerLine::Call call(line_.get());
    QSqlQuery query(db());
    query.setForwardOnly(true);
    // One entry for each run, without DISTINCT, so a folder can come more than once, and a run
    // without one gives an empty string.
    if (!query.exec(QStringLiteral("SELECT folder FROM runs")))
        fail_read(query.lastError());
    QStringList folders;
    while (query.next())
        folders.append(query.value(0).toString());
    return folders;
}

int Database::version()
{
    const ServerLine::Call call(line_.get());
    QSqlDatabase connection = db();
    return version_of(connection);
}

}  // namespace history
