#pragma once

// What a run's FIT file is made from, as its folder holds it: the record's
// rows, the journal's commands and the desk's local start. A desk without
// the folder gets the same from the shared history, so that its file is
// the one the run's own desk writes.

#include "fit/activity.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fit {

// One row of record.csv; a reading the row leaves empty is none.
struct RecordRow {
    Time time;
    std::optional<double> speed_m_min;
    std::optional<double> length_m;
};

// One line of journal.csv: its time, its action and the frame it sent.
struct Command {
    Time time;
    std::string action;
    std::vector<std::uint8_t> sent;
};

struct RunTrace {
    std::vector<RecordRow> record;
    // The lines the run's shape is read from (the steps, Start, Stop, the
    // speeds and angles sent) and the journal's last line, which ends a run
    // that sent no Stop; the readings between them say nothing of it.
    std::vector<Command> journal;
    // The summary's local start (or the folder's name's) read as if it were
    // UTC: against the first step's UTC time it gives the desk's offset.
    std::optional<Time> local_start;
};

}  // namespace fit
