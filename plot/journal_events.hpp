#pragma once

// What a journal (time,source,action,sent,received,result) adds to a
// record's time axis: its commands as markers ("start", "speed 12", "stop"),
// the speed set-point each speed frame sent, and the steps of a workout
// program as bands.

#include "protocol/distance.hpp"
#include "workout/program.hpp"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plot {

struct Marker {
    std::int64_t time_ms;
    QString label;
    bool failed;  // its result was not "ok"
};

// From `time_ms` on the machine was told to climb at `speed`, until the next
// set-point; `ended` marks a Stop sent, or the end of the port's session (its
// close, or a connect after a process that left no close): after it no
// set-point holds.
struct SetPoint {
    std::int64_t time_ms;
    int speed;
    bool ended;
};

// A step of a workout program, from its start to the next step, to a Stop
// sent or to the end of the port's session.
struct StepBand {
    std::int64_t from_ms;
    std::int64_t to_ms;
    QString label;  // "push 25°": the step's label and the angle it climbs at
};

struct JournalEvents {
    std::vector<Marker> markers;
    std::vector<SetPoint> set_points;
    std::vector<StepBand> steps;
    // What the machine was told to climb, for the distance a record climbed.
    std::vector<protocol::Climbing> climbing;
};

// A step band's label: "push 25°", or "step 3 25°" for a step without a label.
QString band_label(const workout::StepMark& step, std::optional<int> angle);

// One CSV line, RFC 4180 quoting, into its fields.
std::vector<std::string> csv_fields(std::string_view line);

// Reads the journal; throws NotARecord (naming the file) when it is none.
// Only commands are markers: connect, close, lost and the readings are left
// out. A last line that a process left after its frame went out (no result)
// still counts: the frame was sent.
JournalEvents read_journal(const QString& path);

// The same from the lines after the header.
JournalEvents journal_events(std::string_view lines);

}  // namespace plot
