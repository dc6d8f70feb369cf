#include "history/schema.hpp"

#include "history/database.hpp"
#include "history/live.hpp"
#include "history/location.hpp"

#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

#include <vector>

namespace history {

namespace {

// One version's change: statements for both engines, then those for the
// shared history's server alone (its roles and what they may do), then
// those for the local file alone.
struct Change {
    QStringList both;
    QStringList postgresql;
    QStringList sqlite;
};

// Version 1: runs and their steps. Version 2: the desk a run was kept at,
// whether it was sent to the shared history, and the indexes the lists use.
// Version 3: the indexes of --program and of the outbox; on the server, a
// desk's role may only add and read runs, and keeps them under its own name;
// a trainer's may read and rename. Version 4: each run's samples, one blob
// a run; a desk's role adds and reads them, a trainer's reads them.
const std::vector<Change> changes{
    {{QStringLiteral("CREATE TABLE runs ("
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
     {},
     {}},
    {{QStringLiteral("ALTER TABLE runs ADD COLUMN desk TEXT NOT NULL DEFAULT ''"),
      QStringLiteral("ALTER TABLE runs ADD COLUMN sent INTEGER NOT NULL DEFAULT 0"),
      QStringLiteral("CREATE INDEX runs_by_start ON runs (started_utc)"),
      QStringLiteral("CREATE INDEX runs_by_climber ON runs (climber, started_utc)")},
     {},
     {}},
    {{QStringLiteral("CREATE INDEX runs_by_program ON runs (program, started_utc)"),
      QStringLiteral("CREATE INDEX runs_unsent ON runs (started_utc) WHERE sent = 0")},
     {// Roles belong to the whole server: made once, by the first history that needs them.
      QStringLiteral("DO $$ BEGIN "
                     "IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '%1') THEN CREATE ROLE %1 NOLOGIN; END IF; "
                     "IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '%2') THEN CREATE ROLE %2 NOLOGIN; END IF; "
                     "END $$")
          .arg(QLatin1String(desk_role), QLatin1String(trainer_role)),
      QStringLiteral("REVOKE ALL ON runs, run_steps, schema_version FROM PUBLIC"),
      QStringLiteral("GRANT SELECT ON schema_version TO %1, %2").arg(QLatin1String(desk_role), QLatin1String(trainer_role)),
      QStringLiteral("GRANT SELECT, INSERT ON runs, run_steps TO %1").arg(QLatin1String(desk_role)),
      QStringLiteral("GRANT SELECT ON runs, run_steps TO %1").arg(QLatin1String(trainer_role)),
      QStringLiteral("GRANT UPDATE (climber) ON runs TO %1").arg(QLatin1String(trainer_role)),
      // A role that may not delete runs is a desk's: whatever desk it names,
      // the run is kept under the role it logged in as. The owner, importing
      // another desk's folders, keeps the desk they name.
      QStringLiteral("CREATE FUNCTION runs_desk_of_session() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                     "IF NOT has_table_privilege(session_user, TG_RELID, 'DELETE') THEN "
                     "NEW.desk := session_user; END IF; RETURN NEW; END $$"),
      QStringLiteral("CREATE TRIGGER runs_desk BEFORE INSERT ON runs FOR EACH ROW EXECUTE FUNCTION runs_desk_of_session()")},
     {}},
    {{},
     {QStringLiteral("CREATE TABLE run_samples ("
                     "run TEXT PRIMARY KEY REFERENCES runs(id) ON DELETE CASCADE ON UPDATE CASCADE,"
                     "samples BYTEA NOT NULL)"),
      QStringLiteral("REVOKE ALL ON run_samples FROM PUBLIC"),
      QStringLiteral("GRANT SELECT, INSERT ON run_samples TO %1").arg(QLatin1String(desk_role)),
      QStringLiteral("GRANT SELECT ON run_samples TO %1").arg(QLatin1String(trainer_role))},
     {QStringLiteral("CREATE TABLE run_samples ("
                     "run TEXT PRIMARY KEY REFERENCES runs(id) ON DELETE CASCADE ON UPDATE CASCADE,"
                     "samples BLOB NOT NULL)")}},
};

bool is_postgresql(const QSqlDatabase& db)
{
    return db.driverName() == QLatin1String("QPSQL");
}

// SQLite's result codes for a damaged file or one that is not a database:
// met while reading the tables, they are the file's damage, not a refusal.
[[noreturn]] void refused(const QSqlError& error)
{
    const QString code = error.nativeErrorCode();
    const std::string why = error.text().simplified().toStdString();
    if (code != QLatin1String("11") && code != QLatin1String("26"))
        throw HistoryError(why);
    throw DamagedHistory(why);
}

void exec(QSqlDatabase& db, const QString& statement)
{
    QSqlQuery query(db);
    if (!query.exec(statement))
        refused(query.lastError());
}

// Version 3 on the server, beside the runs: each desk's live row for the
// hall's board, and the board's role, which reads the runs and the live rows
// and nothing more. A server whose live table was made on its own keeps it.
void make_live_rows(QSqlDatabase& db)
{
    make_live_table_unless_there(db);
    const QString board = QLatin1String(board_role);
    exec(db, QStringLiteral("DO $$ BEGIN "
                            "IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '%1') THEN CREATE ROLE %1 NOLOGIN; END IF; "
                            "END $$")
                 .arg(board));
    exec(db, QStringLiteral("REVOKE ALL ON live FROM PUBLIC"));
    exec(db, QStringLiteral("GRANT SELECT, INSERT, UPDATE ON live TO %1").arg(QLatin1String(desk_role)));
    exec(db, QStringLiteral("GRANT SELECT ON live TO %1").arg(QLatin1String(trainer_role)));
    exec(db, QStringLiteral("GRANT SELECT ON runs, live TO %1").arg(board));
}

}  // namespace

int version_of(QSqlDatabase& db)
{
    if (!db.tables().contains(QStringLiteral("schema_version")))
        return 0;
    QSqlQuery query(db);
    // A table this role may not read is said as the server says it, never taken for a new history.
    if (!query.exec(QStringLiteral("SELECT max(version) FROM schema_version")) || !query.next())
        refused(query.lastError());
    return query.value(0).toInt();
}

void prepare_schema(QSqlDatabase& db)
{
    static_assert(schema_version == 4, "a change for each version");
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
            const Change& change = changes[std::size_t(version)];
            for (const QString& statement : change.both)
                exec(db, statement);
            if (is_postgresql(db)) {
                for (const QString& statement : change.postgresql)
                    exec(db, statement);
                if (version + 1 == 3)
                    make_live_rows(db);
            } else {
                for (const QString& statement : change.sqlite)
                    exec(db, statement);
            }
            exec(db, QStringLiteral("INSERT INTO schema_version (version) VALUES (%1)").arg(version + 1));
        }
        exec(db, QStringLiteral("COMMIT"));
    } catch (const DamagedHistory&) {
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        throw;
    } catch (const HistoryError& refusal) {
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        if (!is_postgresql(db))
            throw;
        // A desk's role may not make tables: say who can.
        throw HistoryError(std::string(refusal.what())
                           + "; the tables are made and brought up to date by 'tovrane-history setup' as the "
                             "database's owner");
    }
}

}  // namespace history
