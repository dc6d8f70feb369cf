#include "plot/journal_events.hpp"

#include "plot/record.hpp"

#include "workout/program.hpp"

#include <QFile>

#include <algorithm>
#include <cctype>
#include <optional>

#include <set>

namespace plot {

namespace {

constexpr std::string_view journal_header = "time,source,action,sent,received,result";

// The value a set-point frame carried: its third byte, "A0 02 0C" is 12.
std::optional<int> value_byte(const std::string& sent)
{
    constexpr std::size_t value_at = 6;  // "A0 02 " before it
    if (sent.size() < value_at + 2 || !std::isxdigit(static_cast<unsigned char>(sent[value_at]))
        || !std::isxdigit(static_cast<unsigned char>(sent[value_at + 1])))
        return std::nullopt;
    return std::stoi(sent.substr(value_at, 2), nullptr, 16);
}

// "A0 02 0C 42 E8" as its bytes, up to the first that is not two hex digits.
protocol::Frame frame_of(const std::string& sent)
{
    protocol::Frame frame;
    for (std::size_t at = 0; at + 2 <= sent.size() && std::isxdigit(static_cast<unsigned char>(sent[at]))
         && std::isxdigit(static_cast<unsigned char>(sent[at + 1]));
         at += 3)
        frame.push_back(static_cast<protocol::Byte>(std::stoi(sent.substr(at, 2), nullptr, 16)));
    return frame;
}

QString with_value(const std::string& action, const std::string& sent)
{
    const std::optional<int> value = action == "speed" || action == "angle" ? value_byte(sent) : std::nullopt;
    return value ? QString::fromStdString(action) + ' ' + QString::number(*value) : QString::fromStdString(action);
}

}  // namespace

QString band_label(const workout::StepMark& step, std::optional<int> angle)
{
    const QString name = step.label.empty() ? QStringLiteral("step %1").arg(step.number)
                                            : QString::fromStdString(step.label);
    return angle ? name + ' ' + QString::number(*angle) + QChar(0x00B0) : name;
}

std::vector<std::string> csv_fields(std::string_view line)
{
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"')
                fields.back() += line[++i];
            else if (c == '"')
                quoted = false;
            else
                fields.back() += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

JournalEvents read_journal(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw NotARecord(path.toStdString() + ": cannot read it: " + file.errorString().toStdString());
    QByteArray header = file.readLine();
    while (header.endsWith('\n') || header.endsWith('\r'))
        header.chop(1);
    if (header.toStdString() != journal_header)
        throw NotARecord(path.toStdString() + ": not a journal: its first line is not \"" + std::string(journal_header)
                         + "\"");
    const QByteArray lines = file.readAll();
    return journal_events(std::string_view(lines.constData(), static_cast<std::size_t>(lines.size())));
}

JournalEvents journal_events(std::string_view lines)
{
    static const std::set<std::string, std::less<>> commands{"local", "remote", "start", "stop", "speed",
                                                             "angle", "monitor-all", "send"};
    JournalEvents events;
    std::optional<int> angle;      // the last angle sent
    bool step_awaits_angle = false;  // a step began: an angle frame right after it is the step's
    std::optional<workout::StepMark> step;
    std::int64_t last_time = 0;
    protocol::ClimbingLog climbing;
    while (!lines.empty()) {
        const std::size_t end = std::min(lines.find('\n'), lines.size());
        std::string_view line = lines.substr(0, end);
        lines.remove_prefix(std::min(end + 1, lines.size()));
        while (line.ends_with('\r'))
            line.remove_suffix(1);
        const std::vector<std::string> fields = csv_fields(line);
        constexpr std::size_t time = 0, action = 2, sent = 3, result = 5;
        std::int64_t at = 0;
        if (fields.size() <= action || fields.size() > result + 1 || !parse_utc_time(fields[time], at))
            continue;
        last_time = std::max(last_time, at);
        climbing.add(at, fields[action], frame_of(fields.size() > sent ? fields[sent] : std::string()));
        // A step ends where the next begins or at Stop; never before its own
        // start, even where a journal's clock went back.
        auto end_step = [&] {
            if (!events.steps.empty() && events.steps.back().to_ms == 0)
                events.steps.back().to_ms = std::max(at, events.steps.back().from_ms);
        };
        if (const std::optional<workout::StepMark> mark = workout::read_step_action(fields[action])) {
            end_step();
            events.steps.push_back({at, 0, band_label(*mark, angle)});
            step = mark;
            step_awaits_angle = true;
            continue;
        }
        // A connect or a close ends what the port's last session set: a
        // process killed, or a device that never came back, leaves no Stop.
        if (fields[action] == "connect" || fields[action] == "close") {
            end_step();
            if (!events.set_points.empty() && !events.set_points.back().ended)
                events.set_points.push_back({at, 0, true});
            continue;
        }
        const std::string bytes = fields.size() > sent ? fields[sent] : std::string();
        if (!commands.contains(fields[action]) || fields.size() <= sent)
            continue;
        const bool failed = fields.size() > result && fields[result] != "ok";
        events.markers.push_back({at, with_value(fields[action], bytes), failed});
        const std::optional<int> value = value_byte(bytes);
        if (fields[action] == "angle" && value) {
            angle = value;
            if (step_awaits_angle && !events.steps.empty())
                events.steps.back().label = band_label(*step, angle);
        }
        if (fields[action] == "speed" && value)
            events.set_points.push_back({at, *value, false});
        // A Stop that never went out (the device was lost) stopped nothing.
        if (fields[action] == "stop" && !bytes.empty()) {
            events.set_points.push_back({at, 0, true});
            end_step();
        }
        step_awaits_angle = false;
    }
    // A program still running when the journal was read: its step lasts to the last line.
    if (!events.steps.empty() && events.steps.back().to_ms == 0)
        events.steps.back().to_ms = std::max(last_time, events.steps.back().from_ms);
    events.climbing = climbing.stretches();
    return events;
}

}  // namespace plot
