#include "history/history.hpp"

#include "history/folder_index.hpp"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace history {

History::History(const Location& chosen, Say say) : chosen_(chosen), say_(std::move(say))
{
    local_location_ = chosen.shared() ? parse_location(QStringLiteral("sqlite:") + local_history_path()) : chosen;
    open_local();
    if (chosen_.shared())
        server();
}

History::~History() = default;

void History::open_local()
{
    try {
        local_ = std::make_unique<Database>(local_location_);
    } catch (const DamagedHistory& damage) {
        const QString aside = local_location_.path + QStringLiteral(".damaged-")
                              + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        if (!QFile::rename(local_location_.path, aside))
            throw HistoryError(QStringLiteral("%1; it cannot be moved aside to %2").arg(damage.what(), aside).toStdString());
        for (const char* companion : {"-wal", "-shm"})
            QFile::remove(local_location_.path + QLatin1String(companion));
        say_(QStringLiteral("%1; moved aside to %2 and rebuilt from the run folders").arg(damage.what(), aside));
        local_ = std::make_unique<Database>(local_location_);
        for (const QString& line : index_folders(*local_, run_roots(), Unfinished::read).skipped)
            say_(line);
        return;
    }
    index_run_roots();
}

QStringList History::run_roots() const
{
    QStringList roots;
    // A root gone (a desk's folder no longer mounted) is not a fault of this history.
    for (const QString& root : QStringList{runs_folder()} + import_roots(local_location_.path))
        if (QFileInfo(root).isDir())
            roots.append(root);
    return roots;
}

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
            server_ = std::make_unique<Database>(chosen_);
            server_error_.clear();
            server_said_ = false;
        } catch (const HistoryError& why) {
            server_lost(why);
        }
    }
    return server_.get();
}

void History::server_lost(const HistoryError& why)
{
    server_.reset();
    server_error_ = QString::fromUtf8(why.what());
}

void History::say_kept_here()
{
    if (!server_said_)
        say_(server_error_ + QStringLiteral("; the runs are kept here and sent when it can be reached"));
    server_said_ = true;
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
            local_->mark_sent(run.id);
            return true;
        } catch (const HistoryError& why) {
            server_lost(why);
            if (!was_open)
                return false;
        }
    }
    return false;
}

bool History::keep(const Run& run)
{
    local_->keep(run);
    if (!chosen_.shared())
        return true;
    if (send(run))
        return true;
    say_kept_here();
    return false;
}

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
            throw HistoryError(server_error_.toStdString());
        ++sent;
    }
    if (!server())
        throw HistoryError(server_error_.toStdString());
    return sent;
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
    if (chosen_.shared()) {
        try {
            sync();
        } catch (const HistoryError&) {
            say_kept_here();
        }
    }
    return imported;
}

Database& History::readable()
{
    if (!chosen_.shared())
        return *local_;
    if (Database* shared = server())
        return *shared;
    throw HistoryError(server_error_.toStdString());
}

}  // namespace history
