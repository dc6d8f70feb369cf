#include "history/history.hpp"

#include "history/run_folder.hpp"
#include "history/server_line.hpp"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace history {

namespace {

QStringList run_folders_below(const QString& folder)
{
    QStringList found;
    for (const QFileInfo& entry : QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        found.append(entry.absoluteFilePath());
    return found;
}

}  // namespace

History::History(const Location& chosen, Say say, std::shared_ptr<ServerLine> line)
    : chosen_(chosen), say_(std::move(say)), line_(!chosen.shared() ? nullptr : line ? std::move(line) : std::make_shared<ServerLine>())
{
    local_location_ = chosen.shared() ? parse_location(QStringLiteral("sqlite:") + local_history_path()) : chosen;
    open_local();
}

History::~History() = default;

void History::open_local()
{
    const bool new_file = !QFileInfo::exists(local_location_.path);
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
        index_folders({runs_folder()});
        return;
    }
    // Here only: opening the local history never waits on a server.
    if (new_file && QFileInfo(runs_folder()).isDir())
        index_folders({runs_folder()});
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

void History::server_lost(const HistoryError& why)
{
    server_.reset();
    server_error_ = QString::fromUtf8(why.what());
    const auto* server_error = dynamic_cast<const ServerError*>(&why);
    server_problem_ = server_error ? server_error->problem() : ServerError::Problem::unreachable;
}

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
            server_lost(why);
            // A hung server is not tried again at once; a restarted one is.
            if (!was_open || line_->gave_up())
                return false;
            continue;
        }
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
    if (!server())
        throw_server_error();
    server_reached();
    return sent;
}

std::optional<int> History::send_unsent()
{
    try {
        return sync();
    } catch (const HistoryError& why) {
        if (server_error_.isEmpty())
            server_lost(why);
        say_kept_here();
        return std::nullopt;
    }
}

Imported History::import_folders(const QStringList& paths)
{
    Imported imported = index_folders(paths);
    if (chosen_.shared())
        send_unsent();
    return imported;
}

Imported History::index_folders(const QStringList& paths)
{
    Imported imported;
    auto keep_folder = [&](const Run& run) {
        if (local_->keep(run))
            ++imported.added;
        else
            ++imported.known;
    };
    for (const QString& path : paths) {
        if (const std::optional<Run> run = read_run_folder(path)) {
            keep_folder(*run);
            continue;
        }
        bool any = false;
        for (const QString& below : run_folders_below(path))
            if (const std::optional<Run> run = read_run_folder(below)) {
                keep_folder(*run);
                any = true;
            }
        if (!any)
            imported.skipped.append(QStringLiteral("%1: not a run folder, skipped").arg(path));
    }
    return imported;
}

Database& History::readable()
{
    if (!chosen_.shared())
        return *local_;
    server_.reset();
    if (Database* shared = server())
        return *shared;
    throw_server_error();
}

}  // namespace history
