#pragma once

// The history a desk keeps its runs in. Every run goes to the local SQLite
// first, which is also the outbox of a shared PostgreSQL history: a run is
// marked sent once the server has it, and what the server lacks is sent when
// it can be reached again. The UUID is the key on both, so a run sent twice
// is kept once.
//
// Everything here waits on the database: use it from a thread of its own
// (history::Writer), never from the port's or a window's thread.

#include "history/database.hpp"
#include "history/location.hpp"
#include "history/run.hpp"

#include <QSet>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace history {

// Where a line about the history goes: a console, a status line.
using Say = std::function<void(const QString& line)>;

struct Imported {
    int added = 0;
    int known = 0;        // kept already
    QStringList skipped;   // "PATH: why, skipped": what could not be imported
    QStringList not_runs;  // folders among the runs that hold none: said, not a fault
};

class ServerLine;

class History {
public:
    // Opens the local history (a damaged file moved aside and rebuilt from
    // the run folders, said in one line; the finished run folders it lacks
    // read into it). A shared server is connected only when it is used, so
    // that nothing local waits on it; every call to it is bounded by `line`.
    // Throws HistoryError when the local history cannot be opened.
    History(const Location& chosen, Say say, std::shared_ptr<ServerLine> line = {});
    ~History();

    const Location& location() const { return chosen_; }
    Database& local() { return *local_; }

    // The shared history, connected again if it was not; null when it cannot
    // be used, with why in server_error() and server_problem().
    Database* server();
    QString server_error() const { return server_error_; }
    std::optional<ServerError::Problem> server_problem() const { return server_problem_; }

    // Once a server that was said to fail is reached again, `cleared` is
    // told the line that said so, to take it back.
    void on_cleared(Say cleared) { cleared_ = std::move(cleared); }

    // Kept locally, then sent when the history is shared; true when the run
    // is on every history it belongs in. A server that cannot be reached is
    // said once, until it is reached again. A run the local history cannot
    // write (a full disk, an I/O error) is said, and still sent, as
    // UnkeptRuns sends it. Throws HistoryError when the local history cannot
    // keep it and there is no shared one.
    bool keep(const Run& run);
    // Kept in the local history only: the shared one gets it at the next sync().
    void keep_here(const Run& run);

    // Reads the run folders the history lacks, then sends what the shared
    // history lacks: the number of runs sent. Throws ServerError when the
    // server cannot be used (said by the caller).
    int sync();
    // sync() for a desk that goes on without the server: a failure is said
    // once, until the server is reached again. The runs sent, or nothing.
    std::optional<int> send_unsent();

    // Run folders, or folders holding them, into the local history and
    // then, shared, to the server.
    Imported import_folders(const QStringList& paths);

    // Where lists are read from: the server for a shared history, connected
    // afresh so that a restart since is no matter (throws ServerError when it
    // cannot be used), else the local file.
    Database& readable();

private:
    void open_local();
    QStringList run_roots() const;
    void index_run_roots();  // the run folders the local history lacks, into it only
    bool send(const Run& run);  // to the server, marked sent here
    void server_lost(const HistoryError& why);
    void server_reached();
    [[noreturn]] void throw_server_error() const;
    void say_kept_here();

    Location chosen_;
    Location local_location_;
    Say say_;
    Say cleared_;
    std::shared_ptr<ServerLine> line_;
    std::unique_ptr<Database> local_;
    std::unique_ptr<Database> server_;
    QString server_error_;
    std::optional<ServerError::Problem> server_problem_;
    QString server_said_;  // the line said about the server, until it is reached
    QSet<QString> indexed_here_;  // folders read as this history opened
};

// Runs the local history could not keep (a full disk, an I/O error, a file
// that cannot even be opened), held to be sent straight to the shared
// history: until the server has them, their folder is their only copy. A run
// the server cannot take is said loudly, once; once it is taken, `cleared` is
// told that line, to take it back.
class UnkeptRuns {
public:
    UnkeptRuns(const Location& shared, std::shared_ptr<ServerLine> line, Say say, Say cleared = {});

    void add(const Run& run);
    // On one connection; true when none is left to send.
    bool send();

private:
    struct Held {
        Run run;
        QString said;  // the loud line, once said
    };
    Location shared_;
    std::shared_ptr<ServerLine> line_;
    Say say_, cleared_;
    std::vector<Held> held_;
};

// What the local history says when it could not write a run it sends on.
inline constexpr const char* sent_without_it = "; the run is sent to the server without it";

// The loud line for a run in no history: where it is left, and what brings
// it back (`why`: what the server said).
QString in_no_history(const Run& run, const QString& why);

}  // namespace history
