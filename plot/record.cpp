#include "plot/record.hpp"

#include <QFile>

#include <charconv>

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

// A field as a reading: empty is a gap; anything else must be a whole number.
bool parse_reading(std::string_view field, float& value)
{
    if (field.empty()) {
        value = static_cast<float>(no_value);
        return true;
    }
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    return error == std::errc{} && end == field.data() + field.size();
}

}  // namespace

bool parse_utc_time(std::string_view t, std::int64_t& ms)
{
    // YYYY-MM-DDTHH:MM:SS.mmmZ
    if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != '.'
        || t[23] != 'Z')
        return false;
    int year, month, day, hour, minute, second, milli;
    if (!digits(t, 0, 4, year) || !digits(t, 5, 2, month) || !digits(t, 8, 2, day) || !digits(t, 11, 2, hour)
        || !digits(t, 14, 2, minute) || !digits(t, 17, 2, second) || !digits(t, 20, 3, milli))
        return false;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    ms = ((days_from_civil(year, month, day) * 24 + hour) * 60 + minute) * 60000 + second * 1000 + milli;
    return true;
}

Record::Record(const QString& path) : path_(path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw NotARecord(path.toStdString() + ": cannot read it: " + file.errorString().toStdString());
    QByteArray first = file.readLine(4096);
    while (first.endsWith('\n') || first.endsWith('\r'))
        first.chop(1);
    if (first.toStdString() != record_header)
        throw NotARecord(path.toStdString() + ": not a record of tovrane-ctl watch: its first line is not \""
                         + std::string(record_header) + "\"");
    read_more();
}

bool Record::read_more()
{
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    if (static_cast<std::uint64_t>(file.size()) < offset_) {
        // The file was cut or replaced: what was read stays, new rows come from its end.
        offset_ = static_cast<std::uint64_t>(file.size());
        partial_.clear();
        return false;
    }
    file.seek(static_cast<qint64>(offset_));
    const std::size_t before = speed_.size();
    constexpr qint64 block = 4 << 20;
    QByteArray bytes;
    for (;;) {
        bytes = file.read(block);
        if (bytes.isEmpty())
            break;
        offset_ += static_cast<std::uint64_t>(bytes.size());
        take(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    }
    return speed_.size() != before;
}

void Record::take(std::string_view text)
{
    if (!partial_.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            partial_.append(text);
            return;
        }
        partial_.append(text.substr(0, end));
        take_line(partial_);
        partial_.clear();
        text.remove_prefix(end + 1);
    }
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        take_line(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    partial_.assign(text);
}

void Record::take_line(std::string_view line)
{
    const std::int64_t number = line_++;
    if (number == 1)
        return;  // the header, checked when the file was opened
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
        if (skipped_++ == 0)
            first_skipped_line_ = number;
        return;
    }
    speed_.append(time, speed);
    length_.append(time, length);
}

}  // namespace plot
