#pragma once

// A run as tovrane-workout keeps it, read into an Activity. The folder holds
// record.csv (time,speed_m_min,length_m, a row a sample), journal.csv (every
// exchange, and a line for each step's start), the program and summary.txt.
//  - The run starts at its first step's line and ends at its last Stop sent
//    (the journal's last line where none went out). A lap is a step from its
//    line to the next step's, or to the end: a step left with Next step ends
//    there.
//  - A pause is a Stop before the end, up to the next frame the run sends
//    (Resume sends the step's angle, speed and Start again), or up to the
//    end when the run was stopped while paused. Timer times leave pauses out.
//  - Distance from the run's start, by the rule every tool counts a run's
//    distance by (protocol/distance.hpp): the climb sent before the first
//    length reading, then the rises of the readings, a fall of more than
//    half the counter's range taken as the counter wrapping; a sample
//    without a length reading has no distance. A lap is the distance climbed
//    within its step, so that the laps add up to the run's distance.
//  - The angle of a sample: the last angle set-point sent before it.
//  - The desk's offset from UTC: the summary's local start against the
//    journal's UTC one, to the nearest quarter hour (the folder's name where
//    there is no summary).

#include "fit/activity.hpp"
#include "fit/run_trace.hpp"

#include <string>

namespace fit {

// Throws std::runtime_error, naming the folder, for a folder that is not a
// run (no record or journal with their headers, no step in the journal) or
// cannot be read.
Activity activity_of_run_folder(const std::string& folder);

// The two halves of activity_of_run_folder: what the folder holds of the
// run, and the activity made of it. trace_of_run_folder throws as above
// for a folder without its record and journal; activity_of_trace throws
// std::runtime_error, naming the run as `name`, when the journal has no step.
RunTrace trace_of_run_folder(const std::string& folder);
Activity activity_of_trace(const RunTrace& trace, const std::string& name);

}  // namespace fit
