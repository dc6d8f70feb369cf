#include "workout_window/run_folder.hpp"

#include "history/location.hpp"
#include "history/run_folder.hpp"

#include <QDir>
#include <QFileInfo>

namespace workout_window {

std::vector<PastRun> past_runs()
{
    std::vector<PastRun> runs;
    const QDir folder(history::runs_folder());
    for (const QFileInfo& entry : folder.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed)) {
        PastRun run{entry.absoluteFilePath(), {}};
        if (const auto kept = history::read_run_folder(run.folder))
            run.summary = *kept;
        else {
            run.summary.started = QDateTime::fromString(entry.fileName().left(19), QStringLiteral("yyyy-MM-dd HH-mm-ss"));
            run.summary.program = entry.fileName().mid(20);
        }
        if (run.summary.ended_said.isEmpty())
            run.summary.ended_said = QStringLiteral("(no summary)");
        runs.push_back(run);
    }
    return runs;
}

}  // namespace workout_window
