#include "plot/journal_events.hpp"

#include "plot/record.hpp"

#include <QFile>

#include <set>

namespace plot {

namespace {

constexpr std::string_view journal_header = "time,source,action,sent,received,result";

// The value a set-point command carried: the third byte of its frame, "A0 02 0C".
QString with_value(const std::string& action, const std::string& sent)
{
    if ((action != "speed" && action != "angle") || sent.size() < 8)
        return QString::fromStdString(action);
    bool ok = false;
    const int value = QString::fromStdString(sent.substr(6, 2)).toInt(&ok, 16);
    return ok ? QString::fromStdString(action) + ' ' + QString::number(value) : QString::fromStdString(action);
}

}  // namespace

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

std::vector<Marker> read_journal(const QString& path)
{
    static const std::set<std::string, std::less<>> commands{"local", "remote", "start", "stop", "speed",
                                                             "angle", "monitor-all", "send"};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw NotARecord(path.toStdString() + ": cannot read it: " + file.errorString().toStdString());
    QByteArray header = file.readLine();
    while (header.endsWith('\n') || header.endsWith('\r'))
        header.chop(1);
    if (header.toStdString() != journal_header)
        throw NotARecord(path.toStdString() + ": not a journal: its first line is not \"" + std::string(journal_header)
                         + "\"");
    std::vector<Marker> markers;
    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        const std::vector<std::string> fields = csv_fields(std::string_view(line.constData(), line.size()));
        std::int64_t time = 0;
        if (fields.size() != 6 || !parse_utc_time(fields[0], time) || !commands.contains(fields[2]))
            continue;
        markers.push_back({time, with_value(fields[2], fields[3]), fields[5] != "ok"});
    }
    return markers;
}

}  // namespace plot
