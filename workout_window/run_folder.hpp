#pragma once

// What the window shows of runs kept: the one that ended, and those kept
// before it. Keeping itself (the folder, the summary) is history/'s, shared
// with tovrane-ctl: history/run_keeping.hpp.

#include "history/run.hpp"

#include <QString>

#include <vector>

namespace workout_window {

struct Summary {
    history::Run run;  // as summary.txt holds it
    QString not_kept;  // why summary.txt could not be written, empty once it is
};

struct PastRun {
    QString folder;
    history::Run summary;
};

// The runs kept, newest first; a folder without a readable summary (a run
// under way, or one a crash cut short) is listed from its name.
std::vector<PastRun> past_runs();

}  // namespace workout_window
