#include "history/schema.hpp"

#include "history/location.hpp"

#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

#include <vector>

namespace history {

namespace {

// Version 1: runs and their steps. Version 2: the desk a run was kept at,
// whether it was sent to the shared history, and the indexes the lists use.
const std::vector<QStringList> changes{
    {QStringLiteral("CREATE TABLE runs ("
                    "id TEXT PRIMARY KEY,"
                    "started TEXT NOT NULL,"
                    "started_utc BIGINT NOT NULL,"
                    "day TEXT NOT NULL,"
                    "ended TEXT NOT NULL,"
                    "climber TEXT NOT NULL,"
                    "program TEXT NOT NULL,"
                    "program_hash TEXT NOT NULL,"
                    "port TEXT NOT NULL,"
                    "planned_seconds BIGINT NOT NULL,"
                    "metres_planned DOUBLE PRECISION NOT NULL,"
                    "seconds_climbed BIGINT NOT NULL,"
                    "metres_climbed DOUBLE PRECISION NOT NULL,"
                    "steps_done INTEGER NOT NULL,"
                    "steps INTEGER NOT NULL,"
                    "outcome TEXT NOT NULL CHECK (outcome IN "
                    "('finished','stopped','closed','signalled','late','no_reply','lost','failed')),"
                    "stop_answered INTEGER NOT NULL,"
                    "folder TEXT NOT NULL)"),
     QStringLiteral("CREATE TABLE run_steps ("
                    "run TEXT NOT NULL REFERENCES runs(id) ON DELETE CASCADE ON UPDATE CASCADE,"
                    "number INTEGER NOT NULL,"
                    "label TEXT NOT NULL,"
                    "planned_seconds BIGINT NOT NULL,"
                    "speed INTEGER NOT NULL,"
                    "angle INTEGER NOT NULL,"
                    "started TEXT NOT NULL,"
                    "ended TEXT NOT NULL,"
                    "speed_after INTEGER NOT NULL,"
                    "PRIMARY KEY (run, number))")},
    {QStringLiteral("ALTER TABLE runs ADD COLUMN desk TEXT NOT NULL DEFAULT ''"),
     QStringLiteral("ALTER TABLE runs ADD COLUMN sent INTEGER NOT NULL DEFAULT 0"),
     QStringLiteral("CREATE INDEX runs_by_start ON runs (started_utc)"),
     QStringLiteral("CREATE INDEX runs_by_climber ON runs (climber, started_utc)")},
};

bool is_postgresql(const QSqlDatabase& db)
{
    return db.driverName() == QLatin1String("QPSQL");
}

void exec(QSqlDatabase& db, const QString& statement)
{
    QSqlQuery query(db);
    if (!query.exec(statement))
        throw HistoryError(query.lastError().text().simplified().toStdString());
}

}  // namespace

int version_of(QSqlDatabase& db)
{
    if (!db.tables().contains(QStringLiteral("schema_version")))
        return 0;
    QSqlQuery query(db);
    // A table this role may not read is said as the server says it, never taken for a new history.
    if (!query.exec(QStringLiteral("SELECT max(version) FROM schema_version")) || !query.next())
        throw HistoryError(query.lastError().text().simplified().toStdString());
    return query.value(0).toInt();
}

void prepare_schema(QSqlDatabase& db)
{
    static_assert(schema_version == 2, "a change for each version");
    const int found = version_of(db);
    if (found > schema_version)
        throw HistoryError(QStringLiteral("made by a newer version (%1); this program knows %2")
                               .arg(found)
                               .arg(schema_version)
                               .toStdString());
    if (found == schema_version)
        return;
    exec(db, is_postgresql(db) ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE"));
    try {
        if (is_postgresql(db))
            exec(db, QStringLiteral("SELECT pg_advisory_xact_lock(72656831)"));
        exec(db, QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"));
        for (int version = version_of(db); version < schema_version; ++version) {
            for (const QString& statement : changes[std::size_t(version)])
                exec(db, statement);
            exec(db, QStringLiteral("INSERT INTO schema_version (version) VALUES (%1)").arg(version + 1));
        }
        exec(db, QStringLiteral("COMMIT"));
    } catch (const HistoryError&) {
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        throw;
    }
}

}  // namespace history
