#include "protocol/distance.hpp"

#include <algorithm>
#include <limits>

namespace protocol {

namespace {

constexpr std::int64_t ever_before = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t ever_after = std::numeric_limits<std::int64_t>::max();

}  // namespace

void ClimbingLog::add(std::int64_t ms, std::string_view action, std::span<const Byte> sent)
{
    last_ms_ = ms;
    if (sent.empty())
        return;
    const bool speed = action == "speed";
    if (since_ && (speed || action == "stop")) {
        closed_.push_back({*since_, ms, speed_});
        since_ = ms;
    }
    if (speed && sent.size() >= 3)
        speed_ = sent[2];  // A0 02 NN and the checksum
    else if (action == "start" && !since_)
        since_ = ms;
    else if (action == "stop")
        since_.reset();
}

std::vector<Climbing> ClimbingLog::stretches() const
{
    std::vector<Climbing> all = closed_;
    if (since_)
        all.push_back({*since_, std::max(*since_, last_ms_), speed_});
    return all;
}

double metres_sent(const std::vector<Climbing>& stretches, std::int64_t from_ms, std::int64_t to_ms)
{
    double metres = 0;
    for (const Climbing& stretch : stretches)
        metres += stretch.speed
            * static_cast<double>(std::max<std::int64_t>(0, std::min(to_ms, stretch.to_ms) - std::max(from_ms, stretch.from_ms)))
            / 60000.0;
    return metres;
}

double run_distance(double rises_m, std::optional<std::int64_t> first_reading_ms, std::int64_t last_reading_ms,
                    const std::vector<Climbing>& stretches)
{
    if (!first_reading_ms)
        return 0;
    return metres_sent(stretches, ever_before, *first_reading_ms) + rises_m
        + metres_sent(stretches, last_reading_ms, ever_after);
}

Climb::Climb(std::vector<LengthReading> readings, std::vector<Climbing> stretches)
    : readings_(std::move(readings)), stretches_(std::move(stretches))
{
    double risen = 0;
    for (std::size_t i = 0; i < readings_.size(); ++i) {
        if (i > 0)
            risen += length_rise(readings_[i - 1].length_m, readings_[i].length_m);
        risen_.push_back(risen);
    }
}

double Climb::by(std::int64_t ms) const
{
    if (readings_.empty())
        return 0;
    const std::int64_t first = readings_.front().ms;
    if (ms <= first)
        return metres_sent(stretches_, ever_before, ms);
    const double before_first = metres_sent(stretches_, ever_before, first);
    const auto after = std::upper_bound(readings_.begin(), readings_.end(), ms,
                                        [](std::int64_t t, const LengthReading& reading) { return t < reading.ms; });
    // At least the first reading lies at or before `ms`, even where a clock went back.
    const std::size_t i = static_cast<std::size_t>(std::max<std::ptrdiff_t>(1, after - readings_.begin())) - 1;
    if (after == readings_.end())
        return before_first + risen_.back() + metres_sent(stretches_, readings_.back().ms, ms);
    const LengthReading& from = readings_[i];
    const double rise = risen_[i + 1] - risen_[i];
    const double sent_between = metres_sent(stretches_, from.ms, after->ms);
    const double share = sent_between > 0 ? metres_sent(stretches_, from.ms, ms) / sent_between
                                          : static_cast<double>(ms - from.ms) / static_cast<double>(after->ms - from.ms);
    return before_first + risen_[i] + rise * share;
}

double Climb::total() const
{
    if (readings_.empty())
        return 0;
    return run_distance(risen_.back(), readings_.front().ms, readings_.back().ms, stretches_);
}

}  // namespace protocol
