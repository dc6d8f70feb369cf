#pragma once

// One history's connection: the runs table, its steps and samples, over QSQLITE or
// QPSQL. A Database belongs to the thread that made it, as Qt SQL's
// connections do.

#include "history/location.hpp"
#include "history/run.hpp"

#include <QDate>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace history {

class ServerLine;

// How a refusal is said, in every line about it.
inline constexpr const char* refusal_words = "the server refuses this desk";

// A shared history that could not be used, with what a person can do about
// it: wait for the server, or mend the desk's role, password or URL.
class ServerError : public HistoryError {
public:
    enum class Problem {
        unreachable,  // down, hung, or the line cut: kept here, sent later
        refused,      // a password or a role
        no_database,  // the URL names a database the server lacks
    };
    ServerError(Problem problem, const std::string& what) : HistoryError(what), problem_(problem) {}
    Problem problem() const { return problem_; }

private:
    Problem problem_;
};

// An SQLite file that is not a database, or a damaged one.
class DamagedHistory : public HistoryError {
public:
    using HistoryError::HistoryError;
};

struct Filter {
    QString climber;  // empty: everyone
    QString program;
    QDate since, until;  // local days, both included; invalid: open
};

// What a list of runs is ordered by: one column, then the newest first (the
// same moment: by key). Texts in the order of their characters' codes.
enum class RunOrder { started, climber, program, seconds_climbed, metres_climbed, steps_done, outcome, desk };

struct Page {
    Filter filter;
    RunOrder order = RunOrder::started;
    bool descending = true;
    int rows = 200;
};

class Database {
public:
    // Connects and makes or migrates the tables; throws HistoryError
    // "cannot open the history LOCATION: why", DamagedHistory, or for a
    // shared history ServerError. Every call to a server is bounded by
    // `line` (one of its own when none is given).
    explicit Database(const Location& location, std::shared_ptr<ServerLine> line = {});
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const Location& location() const { return location_; }

    // Keeps the run unless a run of its UUID is kept already: true when it
    // was new. Throws HistoryError.
    bool keep(const Run& run, bool sent = false);

    // The runs kept from begin_batch() to commit_batch() share one
    // transaction, each in a savepoint of its own so that a run that fails
    // is left out alone: thousands of runs read from their folders wait for
    // the disk once a batch, not once a run. Both throw HistoryError.
    void begin_batch();
    void commit_batch();

    // Newest first, without their steps: each handed to `take` as it is
    // read, or all of them at once.
    void each_run(const Filter& filter, const std::function<void(const Run&)>& take);
    std::vector<Run> runs(const Filter& filter = {});
    // The next page.rows runs of the filter in its order, after `after` (the
    // last of the page before; the first page when null), without their
    // steps. A page follows the one before by its last run's values, so that a
    // run kept meanwhile neither repeats a run nor hides one.
    std::vector<Run> page_of_runs(const Page& page, const Run* after);
    // "SELECT columns FROM runs WHERE (the filter) rest", executed and read
    // forward only; `rest`'s own placeholders take `values`. Throws HistoryError.
    QSqlQuery select(const QString& columns, const Filter& filter, const QString& rest = {},
                     const QVariantList& values = {});
    std::optional<Run> run(const QUuid& id);  // with its steps and samples
    std::vector<QUuid> unsent();
    void mark_sent(const QUuid& id);
    int rename_climber(const QString& from, const QString& to);  // the runs renamed
    QStringList climbers();  // the names kept, for a Climber field
    QStringList programs();  // the programs run, in the order of their characters' codes
    QStringList folders();   // the run folders kept, as kept
    int version();

private:
    void connect();
    QSqlDatabase db();
    void check_file(QSqlDatabase& db) const;
    [[noreturn]] void fail(const QString& what, const QString& why) const;
    [[noreturn]] void fail(const QString& what, const QSqlError& error) const;
    [[noreturn]] void fail(const QString& what, const QSqlError& error, const QString& why) const;
    [[noreturn]] void fail_read(const QSqlError& error);

    Location location_;
    std::shared_ptr<ServerLine> line_;  // null for SQLite
    QString connection_;
    bool in_batch_ = false;
};

}  // namespace history
