#include "ctl/commands.hpp"

#include <cmath>
#include <map>

namespace ctl {

const char* const command_help =
    "Commands, run in the order given over one connection:\n"
    "  local, remote        function mode, as the Local and Remote buttons\n"
    "  start, stop          start or stop climbing\n"
    "  speed N              set the speed, N limited to 0..20\n"
    "  angle N              set the angle, N limited to 0..65\n"
    "  monitor-all          ask for the whole state, as Monitor all\n"
    "  monitor-speed        read the speed in m/min, stale input dropped first\n"
    "  monitor-length       read the length in m, then a second read\n"
    "  watch [--interval SECONDS] [--count N]\n"
    "                       record speed and length as CSV, one sample every\n"
    "                       SECONDS (default 5), N samples or until Ctrl+C\n"
    "\n"
    "Standard output gets the lines the panel prints for each button; the\n"
    "readings add one line with the value and its unit. Exit status: 0 all\n"
    "commands ran, 1 a command failed (the rest are not run), 2 a usage error\n"
    "(nothing was sent).\n";

namespace {

const std::map<std::string, Kind, std::less<>> plain_commands{
    {"local", Kind::local},
    {"remote", Kind::remote},
    {"start", Kind::start},
    {"stop", Kind::stop},
    {"monitor-all", Kind::monitor_all},
    {"monitor-speed", Kind::monitor_speed},
    {"monitor-length", Kind::monitor_length},
};

std::string word_at(const QStringList& words, qsizetype i)
{
    return words.at(i).toStdString();
}

// The word after position i, which the command at i needs.
std::string value_after(const QStringList& words, qsizetype& i, const std::string& what)
{
    if (i + 1 >= words.size())
        throw UsageError(word_at(words, i) + " needs " + what);
    return word_at(words, ++i);
}

protocol::EntryNumber whole_number(const std::string& command, const std::string& text)
{
    try {
        return protocol::read_entry_number(text);
    } catch (const std::invalid_argument&) {
        throw UsageError(command + ": '" + text + "' is not a whole number (digits with an optional sign)");
    }
}

double seconds(const std::string& text)
{
    bool ok = false;
    const double value = QString::fromStdString(text).trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value) || value < 0)
        throw UsageError("watch --interval: '" + text + "' is not a number of seconds of 0 or more");
    return value;
}

long long sample_count(const std::string& text)
{
    bool ok = false;
    const long long value = QString::fromStdString(text).trimmed().toLongLong(&ok);
    if (!ok || value < 1)
        throw UsageError("watch --count: '" + text + "' is not a whole number of 1 or more");
    return value;
}

// watch's own options follow it; the next word that is not one ends them.
Command watch_command(const QStringList& words, qsizetype& i)
{
    Command watch{Kind::watch, "watch", {}};
    while (i + 1 < words.size()) {
        const std::string option = word_at(words, i + 1);
        if (option == "--interval") {
            ++i;
            watch.interval_seconds = seconds(value_after(words, i, "a number of seconds"));
        } else if (option == "--count") {
            ++i;
            watch.count = sample_count(value_after(words, i, "a number of samples"));
        } else {
            break;
        }
    }
    return watch;
}

}  // namespace

std::vector<Command> parse_commands(const QStringList& words)
{
    std::vector<Command> commands;
    for (qsizetype i = 0; i < words.size(); ++i) {
        const std::string word = word_at(words, i);
        if (const auto plain = plain_commands.find(word); plain != plain_commands.end()) {
            commands.push_back({plain->second, word, {}});
        } else if (word == "speed" || word == "angle") {
            const std::string text = value_after(words, i, "a whole number");
            commands.push_back({word == "speed" ? Kind::speed : Kind::angle, word, whole_number(word, text)});
        } else if (word == "watch") {
            commands.push_back(watch_command(words, i));
        } else if (word.starts_with("-")) {
            throw UsageError("option " + word + " after the commands: options come first");
        } else {
            throw UsageError("unknown command '" + word + "'");
        }
    }
    return commands;
}

}  // namespace ctl
