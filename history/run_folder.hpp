#pragma once

// A run's folder is the source of truth; the history indexes folders. This
// reads a folder (record.csv, journal.csv, the program as it ran, and
// summary.txt) into a history row, and writes summary.txt from a row.
//
// summary.txt is a fact a line, "key: value", the first line of a key the
// one taken; the climber's name comes last. Summaries written before the
// history lack `run`, `climber`, `desk`, `port`, `outcome`, `stop answered`,
// `started at` and `ended at`; they still read, and their run gets a UUID
// made from the folder's name and what it holds, so reading one twice gives
// the same run and two desks' folders of one name are two runs.

#include "history/run.hpp"

#include <QString>

#include <optional>

namespace history {

// The UUID of a run folder from before the history: name-based, from the
// folder's name, its summary and its journal (the desk's moments to the
// millisecond), so a copy of the folder elsewhere is the same run and
// another desk's folder of the same name another.
QUuid uuid_of_old_folder(const QString& folder_name, const QByteArray& summary, const QByteArray& journal);

// The run kept in `folder`; nothing when the folder holds no run (no summary,
// and no journal beside a program).
std::optional<Run> read_run_folder(const QString& folder);

// The summary as the window shows it and summary.txt holds it.
QString summary_text(const Run& run);

// Written into the folder as summary.txt and put on the disk; empty, or
// why it could not be.
QString keep_summary(const QString& folder, const Run& run);

// The climber's line of the folder's summary.txt replaced whole by
// `climber`, and the run's UUID added if the summary has none; empty, or
// why it could not be.
QString rename_in_summary(const QString& folder, const QUuid& id, const QString& climber);

}  // namespace history
