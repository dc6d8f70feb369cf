#pragma once

// Every run of a program is kept in a folder of its own under the user's
// data folder (runs/ under QStandardPaths' AppDataLocation), named by its
// local start time and the program's name: record.csv (the watch's format),
// journal.csv (every exchange, with the step lines), the program as it ran,
// and summary.txt once it has ended.

#include <QDateTime>
#include <QUuid>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace workout_window {

// The folder runs are kept in; made when missing.
QString runs_folder();

// "2026-12-17 09-30-05 arc endurance": no character Windows refuses in a name.
QString run_folder_name(const QDateTime& local_start, const QString& program_name);

// A new folder for a run that starts at `local_start`, its program copied in; throws
// std::runtime_error when it cannot be made.
QString make_run_folder(const QString& program_path, const QString& program_text,
                        const QDateTime& local_start = QDateTime::currentDateTime());

struct Summary {
    QString program;
    QDateTime started;
    long seconds_climbed = 0;
    double metres_climbed = 0;
    double metres_planned = 0;
    std::size_t steps_done = 0;
    std::size_t steps = 0;
    QString ended;  // how it ended, as a person says it
    QStringList failures;  // what went wrong during the run, as it was said
    QString not_kept;      // why summary.txt could not be written, empty once it is
    // Who climbed, the run's key in the history and this desk's name; the
    // history reads them back from the folder.
    QString climber = QStringLiteral("unnamed");
    QUuid run;
    QString desk;
};

// The summary as the window shows it, a fact a line.
QString summary_text(const Summary& summary);

// Written into the folder as summary.txt and put on the disk; empty, or
// why it could not be.
QString keep_summary(const QString& folder, const Summary& summary);

struct PastRun {
    QString folder;
    Summary summary;
};

// The runs kept, newest first; a folder without a readable summary (a run
// under way, or one a crash cut short) is listed from its name.
std::vector<PastRun> past_runs();

}  // namespace workout_window
