#pragma once

// The run folders are the truth and the history follows them: every folder
// the history lacks, in the runs folder and wherever an import brought runs
// from, is read into it. Those roots are kept in a file beside the history
// (PATH.roots), where a rebuild of a damaged history still finds them.

#include "history/database.hpp"

#include <QStringList>

namespace history {

struct Indexed {
    QStringList added;    // the folders read into the history
    QStringList known;    // and those it had already
    QStringList skipped;  // "PATH: why, skipped": a path given, or a run, that could not be read
    QStringList not_runs;  // folders among the runs that hold none: said, not a fault
};

// How indexing treats a folder without a summary: a run going on now at
// this desk has none yet, so only an import asked for reads it.
enum class Unfinished { read, left };

// Each of `paths`, a run folder or a folder holding them, into `local`,
// but for the folders it has already. A folder that cannot be read or
// kept is said in `skipped`, and the rest go on.
Indexed index_folders(Database& local, const QStringList& paths, Unfinished unfinished);

// The folders imports brought runs from, as kept for the history at
// `history_path`; and one more added to them.
QStringList import_roots(const QString& history_path);
QString remember_root(const QString& history_path, const QString& root);  // empty, or why not

}  // namespace history
