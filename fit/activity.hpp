#pragma once

// One climbing run as a training platform takes it: the samples, a lap for
// each step run, the timer's starts and stops, and the totals. Times are UTC.

#include <chrono>
#include <optional>
#include <vector>

namespace fit {

using Time = std::chrono::sys_time<std::chrono::milliseconds>;
using std::chrono::milliseconds;

struct Sample {
    Time time;
    std::optional<double> distance_m;  // climbed since the run's start
    std::optional<double> speed_m_s;
    std::optional<int> angle_deg;      // the wall's angle
};

// One step as it ran: from its start to the next step's, or to the run's end.
struct Lap {
    Time start;
    milliseconds elapsed{};
    milliseconds timer{};  // elapsed, less the pauses within it
    double distance_m = 0;
};

// The timer: started with the run, stopped by a pause and started again by
// its resume, stopped at the run's end.
enum class TimerEvent { start, pause, resume, stop };

struct Event {
    Time time;
    TimerEvent what;
};

struct Activity {
    Time start;
    std::chrono::minutes local_offset{};  // the desk's local time less UTC at the run
    std::vector<Sample> samples;
    std::vector<Lap> laps;
    std::vector<Event> events;  // in time order
    milliseconds elapsed{};     // from the start to the final stop
    milliseconds timer{};       // the time climbed: pauses left out
    double distance_m = 0;
};

}  // namespace fit
