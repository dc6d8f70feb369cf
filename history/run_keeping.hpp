#pragma once

// Keeping a run, the same for tovrane-workout and tovrane-ctl: its folder
// under the runs folder (the program copied in before the first frame), and
// once it has ended, the run as the history holds it, made from what the
// runner reports (each step's actual start and end, the pauses, time
// climbed) and written into the folder as summary.txt. The history's row
// is written after that, by the caller, and never before Stop went out.

#include "history/run.hpp"
#include "runner/program_runner.hpp"
#include "workout/program.hpp"

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace history {

// "2026-12-17 09-30-05 arc endurance": no character Windows refuses in a
// name, the program's part cut at a whole character.
QString run_folder_name(const QDateTime& local_start, const QString& program_name);

// A new folder under runs_folder() for a run that starts at `local_start`,
// its program copied in; throws std::runtime_error when it cannot be made.
QString make_run_folder(const QString& program_path, const QString& program_text,
                        const QDateTime& local_start = QDateTime::currentDateTime());

// What the runner cannot know of a run.
struct RunFacts {
    QString folder;
    QString program_path;   // its file's name is the program's
    QString program_text;   // as it ran, for its hash
    workout::Program plan;  // as Harder and Easier left it
    QDateTime started;      // when the run was asked for: kept if no step began
    QString climber;        // empty: unnamed
    QString port;
    QStringList failures;   // said during the run
};

// How a run ended, as a person says it: "stopped by Stop; Stop answered".
QString how_it_ended(const runner::Ending& ending);

// The run as the history keeps it: time climbed is the runner's, distance
// climbed the rises of record.csv's length, with the climb before its first
// reading and after its last at the speeds journal.csv has sent.
Run run_of(const runner::Ending& ending, const RunFacts& facts);

}  // namespace history
