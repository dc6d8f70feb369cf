#include "fit/run_folder.hpp"

#include "fit/utf8_path.hpp"
#include "protocol/distance.hpp"
#include "protocol/protocol.hpp"
#include "workout/program.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace fit {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr std::string_view record_header = "time,speed_m_min,length_m";
constexpr std::string_view journal_header = "time,source,action,sent,received,result";

class NotARun : public std::runtime_error {
public:
    NotARun(const std::string& name, const std::string& why) : std::runtime_error(name + ": not a run: " + why) {}
    NotARun(const fs::path& folder, const std::string& why) : NotARun(text_of(folder), why) {}
};

std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count)
{
    int value = 0;
    if (at + count > text.size())
        return std::nullopt;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + count, value);
    if (error != std::errc() || end != text.data() + at + count)
        return std::nullopt;
    return value;
}

// "2026-12-16T04:27:23.010Z", or the same without its milliseconds; a local
// time ("2026-12-17 09:30:05", or with a T and its offset after it) as if it
// were UTC.
std::optional<Time> date_and_time(std::string_view text, bool zulu)
{
    const bool separated = text.size() >= 19 && (text[10] == 'T' || (!zulu && text[10] == ' '));
    if (!separated || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    std::string_view rest = text.substr(19);
    std::optional<int> milli = 0;
    if (rest.starts_with('.')) {
        milli = digits(rest, 1, 3);
        rest.remove_prefix(std::min<std::size_t>(4, rest.size()));
    }
    if (zulu && !rest.starts_with('Z'))
        return std::nullopt;
    if (!year || !month || !day || !hour || !minute || !second || !milli || *hour > 23 || *minute > 59
        || *second > 60)
        return std::nullopt;
    const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                              std::chrono::day(static_cast<unsigned>(*day))};
    if (!date.ok())
        return std::nullopt;
    return Time(sys_days(date)) + hours(*hour) + minutes(*minute) + seconds(*second) + milliseconds(*milli);
}

std::optional<Time> time_of(std::string_view text)
{
    return date_and_time(text, true);
}

std::optional<Time> local_time_of(std::string_view text)
{
    return date_and_time(text, false);
}

// One CSV line (RFC 4180 quoting) into its fields.
std::vector<std::string> csv_fields(std::string_view line)
{
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"')
            fields.back() += line[++i];
        else if (c == '"')
            quoted = !quoted;
        else if (c == ',' && !quoted)
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

// The lines after the header, which must be `header`; a line a crash cut
// short is read as far as it goes.
std::vector<std::string> lines_after(const fs::path& file, std::string_view header, const fs::path& folder)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw NotARun(folder, "no readable " + text_of(file.filename()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
    }
    if (in.bad())
        throw std::runtime_error(text_of(file) + ": reading failed");
    if (lines.empty() || lines.front() != header)
        throw NotARun(folder, text_of(file.filename()) + " does not begin with \"" + std::string(header) + "\"");
    lines.erase(lines.begin());
    return lines;
}

std::optional<double> reading(const std::string& text)
{
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// The samples, and the length readings among them.
struct Samples {
    std::vector<Sample> samples;
    std::vector<protocol::LengthReading> readings;
};

std::int64_t ms_of(Time t)
{
    return t.time_since_epoch().count();
}

std::vector<RecordRow> record_of(const fs::path& folder)
{
    std::vector<RecordRow> rows;
    for (const std::string& line : lines_after(folder / "record.csv", record_header, folder)) {
        const std::vector<std::string> fields = csv_fields(line);
        const std::optional<Time> time = fields.size() == 3 ? time_of(fields[0]) : std::nullopt;
        if (time)
            rows.push_back({*time, reading(fields[1]), reading(fields[2])});
    }
    return rows;
}

Samples samples_of(const std::vector<RecordRow>& record)
{
    Samples read;
    for (const RecordRow& row : record) {
        Sample sample{row.time, {}, {}, {}};
        if (row.speed_m_min)
            sample.speed_m_s = *row.speed_m_min / 60;
        if (row.length_m) {
            read.readings.push_back({ms_of(row.time), *row.length_m});
            sample.distance_m = 0;  // counted once the whole climb is known
        }
        read.samples.push_back(sample);
    }
    return read;
}

using JournalLine = Command;

std::vector<std::uint8_t> bytes_of(std::string_view hex)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t at = 0; at + 2 <= hex.size(); at += 3) {
        unsigned value = 0;
        if (std::from_chars(hex.data() + at, hex.data() + at + 2, value, 16).ec != std::errc())
            break;
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

std::vector<JournalLine> journal_of(const fs::path& folder)
{
    std::vector<JournalLine> lines;
    for (const std::string& line : lines_after(folder / "journal.csv", journal_header, folder)) {
        const std::vector<std::string> fields = csv_fields(line);
        constexpr std::size_t time = 0, action = 2, sent = 3;
        const std::optional<Time> at = fields.size() > action ? time_of(fields[time]) : std::nullopt;
        if (at)
            lines.push_back({*at, fields[action], fields.size() > sent ? bytes_of(fields[sent]) : std::vector<std::uint8_t>{}});
    }
    return lines;
}

struct Pause {
    Time from;
    Time to;
};

milliseconds paused_within(const std::vector<Pause>& pauses, Time from, Time to)
{
    milliseconds paused{};
    for (const Pause& pause : pauses)
        if (pause.to > from && pause.from < to)
            paused += std::min(pause.to, to) - std::max(pause.from, from);
    return paused;
}

// The text after "NAME: " on the summary's line of that name; none without it.
std::optional<std::string> summary_field(const fs::path& folder, std::string_view name)
{
    std::ifstream summary(folder / "summary.txt", std::ios::binary);
    const std::string prefix = std::string(name) + ": ";
    for (std::string line; std::getline(summary, line);)
        if (line.starts_with(prefix))
            return line.substr(prefix.size());
    return std::nullopt;
}

// The local start the summary (or the folder's name) gives, read as if it were UTC.
std::optional<Time> local_start_of(const fs::path& folder)
{
    std::optional<Time> local;
    if (const std::optional<std::string> started = summary_field(folder, "started"))
        local = local_time_of(*started);
    // "2026-12-17 09-30-05 arc": dashes for the colons.
    if (std::string name = text_of(folder.filename()); !local && name.size() >= 19) {
        name[13] = name[16] = ':';
        local = local_time_of(name);
    }
    return local;
}

// The desk's offset from UTC, to the nearest quarter hour.
minutes local_offset(const std::optional<Time>& local_start, Time start_utc)
{
    if (!local_start)
        return minutes(0);
    const double quarters = duration<double>(*local_start - start_utc) / minutes(15);
    return minutes(15) * std::lround(quarters);
}

// A line the run's shape is read from: a step, or a command that starts or
// stops the machine or sets its speed or angle.
bool shapes_the_run(const JournalLine& line)
{
    for (const char* command : {"start", "stop", "speed", "angle"})
        if (line.action == command)
            return true;
    return workout::read_step_action(line.action).has_value();
}

// What the journal says of the run: its start and end, each step's start,
// the pauses, and each angle set-point sent.
struct Timeline {
    Time start;
    Time end;
    std::vector<Time> step_starts;
    std::vector<Pause> pauses;
    std::vector<std::pair<Time, int>> angles;
};

Timeline timeline_of(const std::vector<JournalLine>& journal, const std::string& name)
{
    auto is_step = [&](std::size_t i) { return workout::read_step_action(journal[i].action).has_value(); };
    auto is_stop = [&](std::size_t i) { return journal[i].action == "stop" && !journal[i].sent.empty(); };
    std::size_t first = 0;
    while (first < journal.size() && !is_step(first))
        ++first;
    if (first == journal.size())
        throw NotARun(name, "its journal has no step");
    // The end: the last Stop sent, or the last line.
    std::size_t last = journal.size() - 1;
    while (last > first && !is_stop(last))
        --last;
    if (!is_stop(last))
        last = journal.size() - 1;
    Timeline run{journal[first].time, std::max(journal[last].time, journal[first].time), {}, {}, {}};

    bool paused = false;
    Time paused_at{};
    for (std::size_t i = 0; i < journal.size(); ++i) {
        const JournalLine& line = journal[i];
        if (line.action == "angle" && line.sent.size() >= 3)
            run.angles.emplace_back(line.time, line.sent[2]);  // A0 03 angle
        if (i < first || i > last)
            continue;
        if (is_step(i)) {
            run.step_starts.push_back(line.time);
        } else if (paused && line.action == "start" && !line.sent.empty()) {
            // The machine stands still until Resume's Start: its angle and speed before it are no climbing.
            run.pauses.push_back({paused_at, std::max(line.time, paused_at)});
            paused = false;
        } else if (i != last && is_stop(i) && !paused) {
            paused = true;
            paused_at = line.time;
        }
    }
    if (paused)
        run.pauses.push_back({paused_at, std::max(run.end, paused_at)});  // stopped while paused
    return run;
}

}  // namespace

RunTrace trace_of_run_folder(const std::string& folder_name)
{
    const fs::path folder = path_of(folder_name);
    if (!fs::is_directory(folder))
        throw std::runtime_error(folder_name + ": not a folder");
    RunTrace trace;
    std::vector<JournalLine> journal = journal_of(folder);
    for (std::size_t i = 0; i < journal.size(); ++i)
        if (i + 1 == journal.size() || shapes_the_run(journal[i]))
            trace.journal.push_back(std::move(journal[i]));
    trace.record = record_of(folder);
    trace.local_start = local_start_of(folder);
    return trace;
}

Activity activity_of_run_folder(const std::string& folder)
{
    return activity_of_trace(trace_of_run_folder(folder), text_of(path_of(folder)));
}

Activity activity_of_trace(const RunTrace& trace, const std::string& name)
{
    const std::vector<JournalLine>& journal = trace.journal;
    const Timeline run = timeline_of(journal, name);
    Samples read = samples_of(trace.record);
    std::vector<Sample>& samples = read.samples;
    protocol::ClimbingLog log;
    for (const JournalLine& line : journal)
        log.add(ms_of(line.time), line.action, line.sent);
    const protocol::Climb climb(std::move(read.readings), log.stretches());

    for (Sample& sample : samples) {
        if (sample.distance_m)
            sample.distance_m = std::max(0.0, climb.by(ms_of(sample.time)));
        const auto set = std::find_if(run.angles.rbegin(), run.angles.rend(),
                                      [&](const std::pair<Time, int>& angle) { return angle.first <= sample.time; });
        if (set != run.angles.rend())
            sample.angle_deg = set->second;
    }

    Activity activity;
    activity.start = run.start;
    // Each lap climbed its step's share of the run's distance; the first
    // lap has what came before it and the last what came after, so that the
    // laps add up to the run.
    const std::size_t steps = run.step_starts.size();
    for (std::size_t k = 0; k < steps; ++k) {
        const Time from = run.step_starts[k];
        const Time to = std::max(from, k + 1 < steps ? run.step_starts[k + 1] : run.end);
        const double climbed_from = k == 0 ? 0 : climb.by(ms_of(from));
        const double climbed_to = k + 1 == steps ? climb.total() : climb.by(ms_of(to));
        activity.laps.push_back({from, duration_cast<milliseconds>(to - from),
                                 duration_cast<milliseconds>(to - from - paused_within(run.pauses, from, to)),
                                 std::max(0.0, climbed_to - climbed_from)});
    }

    activity.events.push_back({run.start, TimerEvent::start});
    for (const Pause& pause : run.pauses) {
        activity.events.push_back({pause.from, TimerEvent::pause});
        if (pause.to < run.end)
            activity.events.push_back({pause.to, TimerEvent::resume});
    }
    activity.events.push_back({run.end, TimerEvent::stop});

    activity.elapsed = duration_cast<milliseconds>(run.end - run.start);
    activity.timer = activity.elapsed - paused_within(run.pauses, run.start, run.end);
    activity.distance_m = climb.total();
    activity.local_offset = local_offset(trace.local_start, run.start);
    activity.samples = std::move(samples);
    return activity;
}

}  // namespace fit
