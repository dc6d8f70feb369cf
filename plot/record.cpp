#include "plot/record.hpp"

#include "protocol/protocol.hpp"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <charconv>
#include <thread>
#include <vector>

namespace plot {

namespace {

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value)
{
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
std::int64_t days_from_civil(int y, int m, int d)
{
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

// A field as a reading: empty is a gap. tovrane-ctl writes one decimal
// ("12.0"), read here digit by digit; any other form of a number goes
// through std::from_chars.
bool parse_reading(std::string_view field, float& value)
{
    if (field.empty()) {
        value = static_cast<float>(no_value);
        return true;
    }
    const std::size_t n = field.size();
    if (n >= 3 && n <= 8 && field[n - 2] == '.' && field[n - 1] >= '0' && field[n - 1] <= '9') {
        int whole = 0;
        std::size_t i = 0;
        for (; i < n - 2 && field[i] >= '0' && field[i] <= '9'; ++i)
            whole = whole * 10 + (field[i] - '0');
        if (i == n - 2) {
            value = static_cast<float>((whole * 10 + (field[n - 1] - '0')) / 10.0);
            return true;
        }
    }
    const auto [end, error] = std::from_chars(field.data(), field.data() + n, value);
    // "inf" and "nan" parse, but are no reading.
    return error == std::errc{} && end == field.data() + n && std::isfinite(value);
}

}  // namespace

bool parse_utc_time(std::string_view t, std::int64_t& ms)
{
    // Rows come in order: the date and hour of the row before are mostly this row's too.
    thread_local char hour_of[14] = {};
    thread_local std::int64_t hour_ms = 0;
    if (t.size() == 24 && std::string_view(hour_of, 14) == t.substr(0, 14) && t[16] == ':' && t[19] == '.'
        && t[23] == 'Z') {
        int minute, second, milli;
        if (digits(t, 14, 2, minute) && digits(t, 17, 2, second) && digits(t, 20, 3, milli) && minute <= 59
            && second <= 60) {
            ms = hour_ms + minute * 60000 + second * 1000 + milli;
            return true;
        }
    }
    // ISO 8601: YYYY-MM-DDTHH:MM:SS, a fraction of a second or none, then Z or an offset (+01:00, -0500).
    if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
        return false;
    int year, month, day, hour, minute, second;
    if (!digits(t, 0, 4, year) || !digits(t, 5, 2, month) || !digits(t, 8, 2, day) || !digits(t, 11, 2, hour)
        || !digits(t, 14, 2, minute) || !digits(t, 17, 2, second))
        return false;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    std::size_t at = 19;
    int milli = 0;
    if (at < t.size() && (t[at] == '.' || t[at] == ',')) {
        std::size_t end = at + 1;
        while (end < t.size() && t[end] >= '0' && t[end] <= '9')
            ++end;
        if (end == at + 1)
            return false;
        // Milliseconds from the first three digits; further digits are finer than a sample.
        for (std::size_t i = at + 1; i < at + 4; ++i)
            milli = milli * 10 + (i < end ? t[i] - '0' : 0);
        at = end;
    }
    std::int64_t offset_minutes = 0;
    const std::string_view zone = t.substr(at);
    if (zone != "Z") {
        int zone_hours = 0, zone_minutes = 0;
        const bool colon = zone.size() == 6 && zone[3] == ':';
        if ((zone.size() != 5 && !colon) || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, zone_hours)
            || !digits(zone, colon ? 4 : 3, 2, zone_minutes) || zone_hours > 23 || zone_minutes > 59)
            return false;
        offset_minutes = (zone[0] == '-' ? -1 : 1) * (zone_hours * 60 + zone_minutes);
    }
    const std::int64_t this_hour = (days_from_civil(year, month, day) * 24 + hour) * 3600000;
    ms = this_hour + minute * 60000 + second * 1000 + milli - offset_minutes * 60000;
    // Only tovrane-ctl's own form feeds the shortcut above.
    if (t.size() == 24 && t[19] == '.' && zone == "Z") {
        hour_ms = this_hour;
        t.substr(0, 14).copy(hour_of, 14);
    }
    return true;
}

Record::Record(const QString& path) : Record(path, Unread{})
{
    read_more();
}

Record::Record(const QString& path, Unread) : path_(path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw NotARecord(path.toStdString() + ": cannot read it: " + file.errorString().toStdString());
    QByteArray first = file.readLine(4096);
    offset_ = static_cast<std::uint64_t>(first.size());
    while (first.endsWith('\n') || first.endsWith('\r'))
        first.chop(1);
    if (first.toStdString() != record_header)
        throw NotARecord(path.toStdString() + ": not a record of tovrane-ctl watch: its first line is not \""
                         + std::string(record_header) + "\"");
}

Record::Record(const QString& path, AwaitHeader) : path_(path), awaiting_header_(true) {}

bool Record::read_more()
{
    QFile file(path_);
    // Unbuffered: each block goes from the system straight into one buffer.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    bool again = false;
    if (awaiting_header_ || static_cast<std::uint64_t>(file.size()) < offset_) {
        // The file was cut or rewritten (a rotated record): read it again from
        // the start. Emptied, as logrotate's copytruncate leaves it, or with
        // its header not yet whole, it is an empty record until the header is back.
        const bool had_rows = rows_ > 0;
        try {
            *this = Record(path_, Unread{});
        } catch (const NotARecord&) {
            *this = Record(path_, AwaitHeader{});
            return had_rows;
        }
        again = true;
    }
    const std::int64_t before = rows_;
    const qint64 added = file.size() - static_cast<qint64>(offset_);
    if (added <= 0)
        return again;
    // A whole record at once: room for all its rows (about 35 bytes each), not grown step by step.
    if (added > (1 << 20)) {
        const std::size_t expected = speed().size() + static_cast<std::size_t>(added / 30);
        stretches_.back().speed.reserve(expected);
        stretches_.back().length.reserve(expected);
    }
    // Read, not mapped: a mapped file that is cut while it is read ends the
    // program (SIGBUS); a read of a file that shrank only comes back short.
    // One block at a time counts towards the program's memory.
    file.seek(static_cast<qint64>(offset_));
    constexpr qint64 block = 16 << 20;
    // A block no larger than what is there: a row appended under --follow costs a row.
    std::vector<char> bytes(static_cast<std::size_t>(std::min(block, added)));
    for (qint64 got = file.read(bytes.data(), static_cast<qint64>(bytes.size())); got > 0;
         got = file.read(bytes.data(), static_cast<qint64>(bytes.size()))) {
        offset_ += static_cast<std::uint64_t>(got);
        take(std::string_view(bytes.data(), static_cast<std::size_t>(got)));
    }
    return again || rows_ != before;
}

// The rows of a stretch of whole lines, parsed apart from the record so that
// two stretches can be parsed at once.
struct Rows {
    std::vector<std::int64_t> times;
    std::vector<float> speeds;
    std::vector<float> lengths;
    std::int64_t lines = 0;
    std::int64_t skipped = 0;
    std::int64_t first_skipped = 0;  // its line, counted from 1 within the stretch
};

namespace {

void parse_line(std::string_view line, Rows& rows)
{
    ++rows.lines;
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    const std::size_t first = line.find(',');
    const std::size_t second = first == std::string_view::npos ? first : line.find(',', first + 1);
    std::int64_t time = 0;
    float speed = 0;
    float length = 0;
    if (second == std::string_view::npos || line.find(',', second + 1) != std::string_view::npos
        || !parse_utc_time(line.substr(0, first), time) || !parse_reading(line.substr(first + 1, second - first - 1), speed)
        || !parse_reading(line.substr(second + 1), length)) {
        if (rows.skipped++ == 0)
            rows.first_skipped = rows.lines;
        return;
    }
    rows.times.push_back(time);
    rows.speeds.push_back(speed);
    rows.lengths.push_back(length);
}

// Every line of the text, which ends with a newline.
void parse_lines(std::string_view text, Rows& rows)
{
    rows.times.reserve(text.size() / 30);
    rows.speeds.reserve(text.size() / 30);
    rows.lengths.reserve(text.size() / 30);
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        parse_line(text.substr(0, end), rows);
        text.remove_prefix(end + 1);
    }
}

}  // namespace

void Record::take(std::string_view text)
{
    if (!partial_.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            partial_.append(text);
            return;
        }
        partial_.append(text.substr(0, end + 1));
        Rows rows;
        parse_lines(partial_, rows);
        absorb(rows);
        partial_.clear();
        text.remove_prefix(end + 1);
    }
    const std::size_t last = text.rfind('\n');
    const std::string_view whole = last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
    partial_.assign(text.substr(whole.size()));
    // A large stretch is parsed in two halves at once.
    constexpr std::size_t parallel_from = 1 << 20;
    const std::size_t middle = whole.size() >= parallel_from ? whole.find('\n', whole.size() / 2) + 1 : whole.size();
    Rows first;
    if (middle == whole.size()) {
        // A row or a few, as under --follow: not worth a thread.
        parse_lines(whole, first);
        absorb(first);
        return;
    }
    Rows second;
    std::thread later([&] { parse_lines(whole.substr(middle), second); });
    parse_lines(whole.substr(0, middle), first);
    later.join();
    absorb(first);
    absorb(second);
}

void Record::absorb(const Rows& rows)
{
    if (rows.skipped > 0 && skipped_++ == 0)
        first_skipped_line_ = line_ + rows.first_skipped - 1;
    skipped_ += rows.skipped > 0 ? rows.skipped - 1 : 0;
    line_ += rows.lines;
    // Where the rows stopped for a while, a gap goes in first; where the
    // clock went back, the row starts a new stretch.
    std::vector<std::size_t> gaps_before;
    std::vector<std::size_t> stretches_from;
    for (std::size_t i = 0; i < rows.times.size(); ++i) {
        const std::int64_t step = rows.times[i] - last_time_;
        if (stretch_rows_ > 0 && step < 0) {
            stretches_from.push_back(i);
            stretch_rows_ = 0;
        } else if (stretch_rows_ > 1 && step >= min_gap_ms
                   && step > gap_factor * last_step_ + last_step_ / 2) {
            gaps_before.push_back(i);
        }
        if (stretch_rows_ > 0)
            last_step_ = step;
        last_time_ = rows.times[i];
        ++rows_;
        ++stretch_rows_;
    }
    // The length drawn goes on past the counter's wrap, as the distance
    // counts it: 20.9 m and then 0.3 m is drawn as 21.3 m.
    std::vector<float> counted;
    for (std::size_t i = 0; i < rows.lengths.size(); ++i) {
        const float length = rows.lengths[i];
        if (std::isnan(length))
            continue;
        if (std::isnan(last_length_)) {
            first_length_ms_ = rows.times[i];
        } else {
            const double rise = protocol::length_rise(last_length_, length);
            climbed_ += rise;
            if (rise > length - last_length_)
                wrapped_m_ += protocol::length_wrap_m;
        }
        if (wrapped_m_ != 0) {
            if (counted.empty())
                counted = rows.lengths;
            counted[i] = static_cast<float>(length + wrapped_m_);
        }
        last_length_ = length;
        last_length_ms_ = rows.times[i];
    }
    const std::vector<float>& lengths_drawn = counted.empty() ? rows.lengths : counted;
    const std::size_t first_into = stretches_.size() - 1;
    stretches_.resize(stretches_.size() + stretches_from.size());
    auto append = [&](Series Stretch::*series, const std::vector<float>& values) {
        std::size_t next_gap = 0;
        std::size_t next_stretch = 0;
        std::size_t into = first_into;
        for (std::size_t i = 0; i < rows.times.size(); ++i) {
            if (next_stretch < stretches_from.size() && stretches_from[next_stretch] == i) {
                ++into;
                ++next_stretch;
            } else if (next_gap < gaps_before.size() && gaps_before[next_gap] == i) {
                (stretches_[into].*series).append(rows.times[i] - 1, static_cast<float>(no_value));
                ++next_gap;
            }
            (stretches_[into].*series).append(rows.times[i], values[i]);
        }
    };
    // The two series are kept apart: a large stretch fills them at once.
    if (rows.times.size() < 100000) {
        append(&Stretch::speed, rows.speeds);
        append(&Stretch::length, lengths_drawn);
        return;
    }
    std::thread lengths([&] { append(&Stretch::length, lengths_drawn); });
    append(&Stretch::speed, rows.speeds);
    lengths.join();
}

}  // namespace plot
