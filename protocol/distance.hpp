#pragma once

// The distance a run climbed, one rule for the summary, the history, the
// chart's header and the FIT file: the length counter's rises between its
// readings, and before the first reading and after the last, the speeds sent
// over the time the machine was told to climb. The first sample comes up to
// an interval after Start and the last a sample or more before Stop; a
// sample's time is its start and its length is read a little later, so the
// two ends' errors mostly cancel. Counted from the first reading, not from
// 0: nothing says the counter starts at 0 at Start (the simulator's goes on
// from where the run before left it). With no length read, nothing shows
// that the machine climbed.

#include "protocol/protocol.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace protocol {

// A stretch of climbing as the journal has it: from a Start sent to the next
// speed or Stop sent, at the speed last sent (m/min).
struct Climbing {
    std::int64_t from_ms;
    std::int64_t to_ms;
    int speed;
};

// The stretches of climbing a journal's commands make, fed in their order.
class ClimbingLog {
public:
    // One line: its time (ms since the epoch), its action ("start", "speed",
    // "stop", ...) and the frame it sent; a command with no frame sent changes nothing.
    void add(std::int64_t ms, std::string_view action, std::span<const Byte> sent);
    // Where no Stop went out, the climb lasts up to the last line.
    std::vector<Climbing> stretches() const;

private:
    std::vector<Climbing> closed_;
    std::optional<std::int64_t> since_;
    std::int64_t last_ms_ = 0;
    int speed_ = 0;
};

// Metres the speeds sent make from `from_ms` to `to_ms`.
double metres_sent(const std::vector<Climbing>& stretches, std::int64_t from_ms, std::int64_t to_ms);

// A run's distance from its record's rises (length_rise summed over its
// readings) and the times of its first and last reading; 0 with no reading.
double run_distance(double rises_m, std::optional<std::int64_t> first_reading_ms, std::int64_t last_reading_ms,
                    const std::vector<Climbing>& stretches);

struct LengthReading {
    std::int64_t ms;
    double length_m;
};

// The distance climbed up to any moment of a run, by the rule above: a
// step's share is by(its end) - by(its start), and the shares add up to
// total(). Between two readings, the rise is shared out by the climbing sent
// in between (a pause climbs none of it), or by the time where none was sent.
class Climb {
public:
    // The readings in the order of their times.
    Climb(std::vector<LengthReading> readings, std::vector<Climbing> stretches);

    double by(std::int64_t ms) const;
    double total() const;

private:
    std::vector<LengthReading> readings_;
    std::vector<double> risen_;  // metres risen from the first reading to each
    std::vector<Climbing> stretches_;
};

}  // namespace protocol
