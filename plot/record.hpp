#pragma once

// A climb record as tovrane-ctl watch writes it, read into memory:
//   time,speed_m_min,length_m
//   2026-12-16T04:27:23.010Z,12.0,1.8
// read as it grows: a last line without its newline is being written, and is
// left for the next read.

#include "plot/series.hpp"

#include <QString>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace plot {

inline constexpr std::string_view record_header = "time,speed_m_min,length_m";

// Rows further apart than this many times the step before, and at least
// min_gap_ms, have no samples between them: drawn as a gap, not a line. The
// steps are counted whole: a sampler's rows come a few ms late on their
// grid, and a row three slots on is no further apart for a millisecond.
inline constexpr std::int64_t gap_factor = 3;
inline constexpr std::int64_t min_gap_ms = 10000;

// A file that is not a record, or cannot be read; names the file.
class NotARecord : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "2026-12-16T04:27:23.010Z" as ms since the epoch; false when it is not one.
bool parse_utc_time(std::string_view text, std::int64_t& ms);

struct Rows;

class Record {
public:
    // Opens the file and checks its first line; throws NotARecord.
    explicit Record(const QString& path);

    // A record to follow that is not there yet, or not yet whole: empty
    // until a read finds its header.
    struct AwaitHeader {};
    Record(const QString& path, AwaitHeader);

    // Reads what has been added since the last read; true when rows came.
    bool read_more();

    const QString& path() const { return path_; }
    // The rows in the order of their times: where the clock went back (a
    // board's clock set while it recorded), a new stretch begins, drawn
    // apart from the one before. Each series holds the rows, and a gap where
    // rows stopped coming for a while (a device that was lost during the watch).
    struct Stretch {
        Series speed;
        Series length;
    };
    const std::vector<Stretch>& stretches() const { return stretches_; }
    // The newest stretch, which rows go into: the whole record when its clock never went back.
    const Series& speed() const { return stretches_.back().speed; }
    // The length with the counter's wraps counted (20.9 m, then 21.3 m, not 0.3 m).
    const Series& length() const { return stretches_.back().length; }
    std::int64_t rows() const { return rows_; }
    // Metres climbed over the record: the rises of the length, a fall of
    // more than half the counter's range counted as the counter wrapping.
    double climbed() const { return climbed_; }
    // The times (ms since the epoch) of the first and the last row with a
    // length; both 0 when no row has one.
    std::int64_t first_length_ms() const { return first_length_ms_; }
    std::int64_t last_length_ms() const { return last_length_ms_; }

    // Rows that did not parse, and the line number of the first.
    std::int64_t skipped() const { return skipped_; }
    std::int64_t first_skipped_line() const { return first_skipped_line_; }

    // Parses complete lines from the text; what follows the last newline is
    // left as the partial line. Exposed for the tests and the benchmark.
    void take(std::string_view text);

private:
    struct Unread {};
    // Opens and checks the file, and reads no row yet.
    Record(const QString& path, Unread);
    void absorb(const Rows& rows);

    QString path_;
    bool awaiting_header_ = false;
    std::uint64_t offset_ = 0;  // bytes of the file read so far
    std::string partial_;       // a last line still being written
    std::int64_t line_ = 2;     // line number of the next line, the header being 1
    std::int64_t skipped_ = 0;
    std::int64_t rows_ = 0;
    std::int64_t stretch_rows_ = 0;  // rows of the newest stretch
    std::int64_t last_time_ = 0;  // of the last row, and the step before it
    std::int64_t last_step_ = 0;
    std::int64_t first_skipped_line_ = 0;
    double climbed_ = 0;
    double last_length_ = no_value;  // as read
    double wrapped_m_ = 0;           // added to the readings for the wraps before them
    std::int64_t first_length_ms_ = 0;
    std::int64_t last_length_ms_ = 0;
    std::vector<Stretch> stretches_ = std::vector<Stretch>(1);
};

}  // namespace plot
