/*
 * Each finished run is written to a local database, and for a shared history also carried to a
 * server, with the local copy serving as the queue of what is still to be sent. Opening reads in
 * run folders the local database lacks; keep() and sync() both pass runs through send(), which
 * marks a run locally once the server has taken it. The server connection is made on first use and
 * dropped on failure, and server_lost() and server_reached() hold the state that decides what is
 * said and when it is taken back. UnkeptRuns bypasses the local database when that cannot write.
 */
#include "history/history.hpp"

#include "history/folder_index.hpp"
#include "history/server_line.hpp"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace history {

History::History(const Location& chosen, Say say, std::shared_ptr<ServerLine> line)
    : chosen_(chosen), say_(std::move(say)), line_(!chosen.shared() ? nullptr : line ? std::move(line) : std::make_shared<ServerLine>())
{
    // Unshared, the local history is the chosen one itself; shared, it is a separate SQLite file.
    local_location_ = chosen.shared() ? parse_location(QStringLiteral("sqlite:") + local_history_path()) : chosen;
    open_local();
}

History::~History() = default;

// Only damage is mended here; any other HistoryError leaves through the constructor.
void History::open_local()
{
    try {
        local_ = std::make_unique<Database>(local_location_);
    } catch (const DamagedHistory& damage) {
        const QString aside = local_location_.path + QStringLiteral(".damaged-")
                              + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        // The rename must come before the second open, which would otherwise meet the same damaged
        // file. QFile::rename does not overwrite, so an existing file of that name also ends in
        // the throw.
        if (!QFile::rename(local_location_.path, aside))
            throw HistoryError(QStringLiteral("%1; it cannot be moved aside to %2").arg(damage.what(), aside).toStdString());
        // SQLite finds these by the database's name, so left behind they would be taken as
        // belonging to the new file.
        for (const char* companion : {"-wal", "-shm"})
            QFile::remove(local_location_.path + QLatin1String(companion));
        say_(QStringLiteral("%1; moved aside to %2 and rebuilt from the run folders").arg(damage.what(), aside));
        local_ = std::make_unique<Database>(local_location_);
        // Folders with only a journal and a program are read too, unlike at an ordinary opening.
        for (const QString& line : index_folders(*local_, run_roots(), Unfinished::read).skipped)
            say_(line);
        // The rebuild has just read the same roots, so index_run_roots() would find nothing more.
        return;
    }
    // Here only: opening the local history never waits on a server.
    index_run_roots();
}

// The list of imported roots is found by the history's path, not stored in the database, so it
// still answers after a damaged file was moved aside.
QStringList History::run_roots() const
{
    QStringList roots;
    // A root gone (a desk's folder no longer mounted) is not a fault of this history.
    for (const QString& root : QStringList{runs_folder()} + import_roots(local_location_.path))
        if (QFileInfo(root).isDir())
            roots.append(root);
    return roots;
}

// Folders added here are remembered so that import_folders() can count them as new; skipped ones
// are not said.
void History::index_run_roots()
{
    for (const QString& folder : index_folders(*local_, run_roots(), Unfinished::left).added)
        indexed_here_.insert(folder);
}

Database* History::server()
{
    if (!chosen_.shared())
        return nullptr;
    if (!server_) {
        try {
            server_ = std::make_unique<Database>(chosen_, line_);
        } catch (const HistoryError& why) {
            server_lost(why);
        }
    }
    return server_.get();
}

// Dropping the connection makes the next server() call open a fresh one. An error that is not a
// ServerError counts as unreachable.
void History::server_lost(const HistoryError& why)
{
    server_.reset();
    server_error_ = QString::fromUtf8(why.what());
    const auto* server_error = dynamic_cast<const ServerError*>(&why);
    server_problem_ = server_error ? server_error->problem() : ServerError::Problem::unreachable;
}

// Emptying server_said_ lets the next failure be said again.
void History::server_reached()
{
    server_error_.clear();
    server_problem_.reset();
    if (!server_said_.isEmpty() && cleared_)
        cleared_(server_said_);
    server_said_.clear();
}

void History::throw_server_error() const
{
    throw ServerError(server_problem_.value_or(ServerError::Problem::unreachable), server_error_.toStdString());
}

void History::say_kept_here()
{
    const QString line = server_problem_ == ServerError::Problem::unreachable
                             ? server_error_ + QStringLiteral("; the runs are kept here and sent when it can be reached")
                             : server_error_ + QStringLiteral("; the runs are kept here until it is mended");
    if (server_said_.isEmpty()) {
        say_(line);
        server_said_ = line;
    }
}

bool History::send(const Run& run)
{
    // A connection the server closed since (a restart) fails once: one
    // fresh connection is tried before the server is taken as gone. The
    // UUID makes a second try harmless.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool was_open = server_ != nullptr;
        Database* shared = server();
        if (!shared)
            return false;
        try {
            shared->keep(run, true);
        } catch (const HistoryError& why) {
            // This destroys the Database behind `shared`, so the next attempt connects afresh.
            server_lost(why);
            // A hung server is not tried again at once; a restarted one is.
            if (!was_open || line_->gave_up())
                return false;
            continue;
        }
        // Marked only after the server has the run: if this step fails, the run stays unsent and
        // is offered again, which its UUID makes harmless.
        local_->mark_sent(run.id);
        server_reached();
        return true;
    }
    return false;
}

void History::keep_here(const Run& run)
{
    local_->keep(run);
}

bool History::keep(const Run& run)
{
    try {
        local_->keep(run);
    } catch (const HistoryError& why) {
        if (!chosen_.shared())
            throw;
        say_(QString::fromUtf8(why.what()) + QLatin1String(sent_without_it));
        // Uses a connection of its own, and holds the run for this call only; if sending fails,
        // the loud line says where the run is left.
        UnkeptRuns unkept(chosen_, line_, say_);
        unkept.add(run);
        return unkept.send();
    }
    if (!chosen_.shared())
        return true;
    if (send(run))
        return true;
    say_kept_here();
    return false;
}

// Folders are indexed first so that runs found there go out in the same pass. The first failure
// stops it: with five unsent and the third failing, two are marked and the next sync() starts from
// the other three.
int History::sync()
{
    index_run_roots();
    if (!chosen_.shared())
        return 0;
    int sent = 0;
    for (const QUuid& id : local_->unsent()) {
        const std::optional<Run> run = local_->run(id);
        if (!run)
            continue;
        if (!send(*run))
            throw_server_error();
        ++sent;
    }
    // With nothing unsent the loop has not touched the server, so this is where an unusable one
    // shows.
    if (!server())
        throw_server_error();
    server_reached();
    return sent;
}

// Zero means there was nothing to send; nullopt means the pass failed.
std::optional<int> History::send_unsent()
{
    try {
        return sync();
    } catch (const HistoryError& why) {
        // A failure of the local history arrives without passing server_lost(), and
        // say_kept_here() needs its words.
        if (server_error_.isEmpty())
            server_lost(why);
        say_kept_here();
        return std::nullopt;
    }
}

Imported History::import_folders(const QStringList& paths)
{
    const Indexed indexed = index_folders(*local_, paths, Unfinished::read);
    Imported imported;
    imported.skipped = indexed.skipped;
    imported.not_runs = indexed.not_runs;
    imported.added = int(indexed.added.size());
    // What this history read from the folders as it opened was not in it before the import.
    for (const QString& folder : indexed.known)
        ++(indexed_here_.remove(folder) ? imported.added : imported.known);
    for (const QString& path : paths)
        if (QFileInfo(path).isDir())
            if (const QString why = remember_root(local_location_.path, path); !why.isEmpty())
                say_(why);
    if (chosen_.shared())
        send_unsent();
    return imported;
}

// Each call on a shared history replaces the connection, so a reference from an earlier call must
// not be used afterwards.
Database& History::readable()
{
    if (!chosen_.shared())
        return *local_;
    server_.reset();
    if (Database* shared = server())
        return *shared;
    throw_server_error();
}

UnkeptRuns::UnkeptRuns(const Location& shared, std::shared_ptr<ServerLine> line, Say say, Say cleared)
    : shared_(shared), line_(std::move(line)), say_(std::move(say)), cleared_(std::move(cleared))
{
}

void UnkeptRuns::add(const Run& run)
{
    held_.push_back({run, {}});
}

// Runs go in the order they were added, and each leaves the list only once the server has it. If
// the second of three fails, the first is gone and the other two stay held, each said once, for
// the next call.
bool UnkeptRuns::send()
{
    if (held_.empty())
        return true;
    QString why;
    try {
        // The local history is never opened here: it is what failed.
        Database server(shared_, line_);
        while (!held_.empty()) {
            server.keep(held_.front().run, true);
            if (!held_.front().said.isEmpty() && cleared_)
                cleared_(held_.front().said);
            held_.erase(held_.begin());
        }
        return true;
    } catch (const HistoryError& failure) {
        why = QString::fromUtf8(failure.what());
    }
    for (Held& held : held_)
        if (held.said.isEmpty()) {
            held.said = in_no_history(held.run, why);
            say_(held.said);
        }
    return false;
}

QString in_no_history(const Run& run, const QString& why)
{
    const QDir folder(run.folder);
    // An empty path is tested by itself because QDir takes it as the current directory, which
    // exists.
    if (run.folder.isEmpty() || !folder.exists())
        return QStringLiteral("NOT KEPT: the run started %1 is in no history and has no folder (%2)")
            .arg(local_time_text(run.started), why);
    // Without a summary an ordinary opening passes the folder over, so the line names the import
    // that does read it.
    if (!folder.exists(QStringLiteral("summary.txt")))
        return QStringLiteral("NOT KEPT: the run is in no history, and its folder %1 has no summary (%2); "
                              "'tovrane-history import %1' reads it from its record and journal once the disk has room")
            .arg(QDir::toNativeSeparators(run.folder), why);
    return QStringLiteral("NOT KEPT: the run is in no history, only in its folder %1 (%2); the history reads it from "
                          "there once it can write again")
        .arg(QDir::toNativeSeparators(run.folder), why);
}

}  // namespace history
