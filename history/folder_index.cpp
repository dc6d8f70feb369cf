#include "history/folder_index.hpp"

#include "history/run_folder.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>

#include <vector>

namespace history {

namespace {

// Runs read from their folders are committed a few hundred at a time: a
// rebuild of 10,000 folders waits for the disk 20 times, not 10,000, and a
// kill in the middle leaves the batches committed, which the next start
// reads on from.
constexpr std::size_t runs_a_batch = 500;

QString roots_file(const QString& history_path)
{
    return history_path + QStringLiteral(".roots");
}

bool has_summary(const QString& folder)
{
    return QFileInfo::exists(QDir(folder).filePath(QStringLiteral("summary.txt")));
}

QStringList folders_below(const QString& folder)
{
    QStringList found;
    for (const QFileInfo& entry : QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        found.append(entry.absoluteFilePath());
    return found;
}

class Indexer {
public:
    Indexer(Database& local, Unfinished unfinished) : local_(local), unfinished_(unfinished) {}

    void index(const QString& path)
    {
        const QFileInfo info(path);
        if (!info.isDir()) {
            indexed_.skipped.append(QStringLiteral("%1: no such folder, skipped").arg(path));
            return;
        }
        if (is_run_folder(info.absoluteFilePath())) {
            keep(info.absoluteFilePath());
            return;
        }
        const QStringList below = folders_below(path);
        const QSet<QString>& known_folders = known();
        bool any = false;
        for (const QString& folder : below)
            if (known_folders.contains(folder)) {  // no look inside: most are, at every start
                indexed_.known.append(folder);
                any = true;
            } else if (is_run_folder(folder)) {
                keep(folder);
                any = true;
            } else if (unfinished_ == Unfinished::read)
                indexed_.not_runs.append(QStringLiteral("%1: not a run folder (no summary.txt, nor a journal beside "
                                                       "its program), skipped")
                                            .arg(folder));
        if (!any && below.isEmpty())
            indexed_.skipped.append(QStringLiteral("%1: not a run folder, nor a folder holding them, skipped").arg(path));
    }

    // Nothing is left uncommitted, however the indexing ends.
    ~Indexer() { commit(); }

    Indexed result()
    {
        commit();
        return indexed_;
    }

private:
    bool is_run_folder(const QString& folder) const
    {
        const QDir dir(folder);
        const bool journal_and_program = dir.exists(QStringLiteral("journal.csv"))
                                         && !dir.entryList({QStringLiteral("*.program")}, QDir::Files).isEmpty();
        return has_summary(folder) || (unfinished_ == Unfinished::read && journal_and_program);
    }

    // The folders the history holds, read once a folder is there to compare:
    // a history without run folders beside it (a trainer's, a copy) reads
    // none of its 100,000 rows for them.
    QSet<QString>& known()
    {
        if (!known_read_) {
            for (const QString& folder : local_.folders())
                known_folders_.insert(QFileInfo(folder).absoluteFilePath());
            known_read_ = true;
        }
        return known_folders_;
    }

    void keep(const QString& folder)
    {
        if (known().contains(folder)) {
            indexed_.known.append(folder);
            return;
        }
        const std::optional<Run> run = read_run_folder(folder);
        if (!run || !run->started.isValid()) {
            indexed_.skipped.append(
                QStringLiteral("%1: its summary.txt gives no start, nor does the folder's name: skipped").arg(folder));
            return;
        }
        try {
            if (!batch_open_) {
                local_.begin_batch();
                batch_open_ = true;
            }
            batch_.push_back({folder, local_.keep(*run)});
            known_folders_.insert(folder);
        } catch (const HistoryError& why) {
            indexed_.skipped.append(QStringLiteral("%1: %2; skipped").arg(folder, QString::fromUtf8(why.what())));
            // SQLite may have rolled the whole batch back (a full disk): what
            // came before is committed now, or said as skipped.
            commit();
            return;
        }
        if (batch_.size() == runs_a_batch)
            commit();
    }

    // The batch's runs on the disk, each said as added or kept already; or,
    // when its commit fails, each said as skipped.
    void commit()
    {
        if (!batch_open_)
            return;
        batch_open_ = false;
        try {
            local_.commit_batch();
            for (const Batched& kept : batch_)
                (kept.added ? indexed_.added : indexed_.known).append(kept.folder);
        } catch (const HistoryError& why) {
            for (const Batched& lost : batch_) {
                indexed_.skipped.append(QStringLiteral("%1: %2; skipped").arg(lost.folder, QString::fromUtf8(why.what())));
                known_folders_.remove(lost.folder);
            }
        }
        batch_.clear();
    }

    struct Batched {
        QString folder;
        bool added;
    };

    Database& local_;
    Unfinished unfinished_;
    bool known_read_ = false;
    QSet<QString> known_folders_;  // read by known()
    bool batch_open_ = false;
    std::vector<Batched> batch_;  // kept, not yet committed
    Indexed indexed_;
};

}  // namespace

Indexed index_folders(Database& local, const QStringList& paths, Unfinished unfinished)
{
    Indexer indexer(local, unfinished);
    for (const QString& path : paths)
        indexer.index(path);
    return indexer.result();
}

QStringList import_roots(const QString& history_path)
{
    QFile file(roots_file(history_path));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QString remember_root(const QString& history_path, const QString& root)
{
    QStringList roots = import_roots(history_path);
    const QString folder = QFileInfo(root).absoluteFilePath();
    if (roots.contains(folder) || folder.contains(QLatin1Char('\n')))
        return {};
    roots.append(folder);
    QSaveFile file(roots_file(history_path));
    const QByteArray bytes = (roots.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return QStringLiteral("cannot keep where the runs came from in %1: %2").arg(file.fileName(), file.errorString());
    QFile::setPermissions(file.fileName(), QFile::ReadOwner | QFile::WriteOwner);
    return {};
}

}  // namespace history
