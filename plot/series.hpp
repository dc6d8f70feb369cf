#pragma once

// One time series of a record (speed or length), with the minimum and maximum
// of every chunk of samples kept as they are read, so that a view over
// millions of samples reads chunk summaries, not samples.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace plot {

inline constexpr double no_value = std::numeric_limits<double>::quiet_NaN();

// What a stretch of samples holds: their extremes, and whether an empty
// field (a gap) is among them.
struct Extent {
    float min = std::numeric_limits<float>::infinity();
    float max = -std::numeric_limits<float>::infinity();
    bool gap = false;

    bool has_value() const { return min <= max; }
    void add(float value)
    {
        if (std::isnan(value)) {
            gap = true;
            return;
        }
        min = std::min(min, value);
        max = std::max(max, value);
    }
    void add(const Extent& other)
    {
        min = std::min(min, other.min);
        max = std::max(max, other.max);
        gap = gap || other.gap;
    }
};

class Series {
public:
    static constexpr std::size_t chunk = 256;

    void append(std::int64_t time_ms, float value)
    {
        if (times_.size() % chunk == 0)
            chunks_.emplace_back();
        times_.push_back(time_ms);
        values_.push_back(value);
        chunks_.back().add(value);
        if (!std::isnan(value)) {
            sum_ += value;
            ++valid_;
        }
    }

    // Over every sample: the extremes, and the mean of the samples with a value.
    Extent overall() const { return extent(0, size()); }
    double mean() const { return valid_ ? sum_ / static_cast<double>(valid_) : no_value; }
    double sum() const { return sum_; }
    std::size_t with_value() const { return valid_; }
    // The first and the last sample with a value, or size() when there is none.
    std::size_t first_valid() const;
    std::size_t last_valid() const;

    std::size_t size() const { return times_.size(); }
    std::int64_t time(std::size_t i) const { return times_[i]; }
    float value(std::size_t i) const { return values_[i]; }

    // The first sample at or after time t (times never go back within a series).
    std::size_t lower_bound(std::int64_t t) const;

    // Samples [from, to): whole chunks are read from their summaries.
    Extent extent(std::size_t from, std::size_t to) const;

    void reserve(std::size_t samples)
    {
        if (samples <= times_.capacity())
            return;
        times_.reserve(samples);
        values_.reserve(samples);
        chunks_.reserve(samples / chunk + 1);
    }

private:
    std::vector<std::int64_t> times_;
    std::vector<float> values_;  // NaN for an empty field
    std::vector<Extent> chunks_;
    double sum_ = 0;
    std::size_t valid_ = 0;
};

}  // namespace plot
