#include "ctl/commands.hpp"

#include "cli/command_line.hpp"
#include "history/run.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

namespace ctl {

const char* const command_help =
    "Commands, run in the order given over one connection:\n"
    "  local, remote        function mode, as the Local and Remote buttons\n"
    "  start, stop          start or stop climbing\n"
    "  speed N              set the speed, N limited to 0..20\n"
    "  angle N              set the angle, N limited to 0..65\n"
    "  monitor-all          ask for the whole state, as Monitor all\n"
    "  monitor-speed        read the speed in m/min, stale input dropped first\n"
    "  monitor-length       read the length in m (stale input dropped first),\n"
    "                       then a second read\n"
    "  send [--raw] BYTE...\n"
    "                       send bytes given in hex (A0 05 01) with their\n"
    "                       CRC-16/MODBUS added, or exactly as given with --raw\n"
    "  watch [--interval SECONDS] [--count N] [--output FILE [--append]]\n"
    "                       record speed and length as CSV, a sample starting\n"
    "                       every SECONDS (0 to 86400, default 5; a sample takes\n"
    "                       2.2 s), N rows or until Ctrl+C; --output writes the\n"
    "                       CSV to FILE, never over an existing one, --append\n"
    "                       adds to a record. A lost device is opened again\n"
    "                       every second and the watch goes on\n"
    "  program [--interval SECONDS] [--output FILE [--append]] [--dry-run]\n"
    "          [--keep [--climber NAME] [--desk NAME] [--history URL]] PROGRAM\n"
    "                       run a workout program (see tovrane-program(5)):\n"
    "                       Remote, the first step's angle and speed, Start,\n"
    "                       each step's set-points on time, samples between\n"
    "                       them as watch takes them, Stop at the end. Every\n"
    "                       other end sends Stop too. --dry-run prints the\n"
    "                       timeline and needs no port. --keep keeps the run\n"
    "                       as tovrane-workout does: a folder with the record,\n"
    "                       the journal, the program and summary.txt under its\n"
    "                       runs folder, and a row in the history (URL:\n"
    "                       sqlite:PATH or postgresql://...; without it\n"
    "                       $TOVRANE_HISTORY, else the local SQLite file), with\n"
    "                       the climber's NAME (unnamed without it) and the\n"
    "                       desk's NAME ($TOVRANE_DESK, else the host name,\n"
    "                       without it). Runs alone\n"
    "\n"
    "Standard output gets the lines the panel prints for each button; the\n"
    "readings add one line with the value and its unit. Every reading drops\n"
    "stale input first. A command that got no reply says so on standard error.\n"
    "Ctrl+C, SIGTERM or SIGHUP ends the run: the remaining commands are not run.\n"
    "Exit status: 0 all commands ran, or a signal ended a watch that was the\n"
    "last command; 1 a command failed (the rest are not run); 2 a usage error\n"
    "(nothing was sent); 130 after Ctrl+C, 143 after SIGTERM, 129 after SIGHUP\n"
    "and 141 when standard output was closed, otherwise.\n";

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

bool is_command(const std::string& word)
{
    return plain_commands.contains(word) || word == "speed" || word == "angle" || word == "watch" || word == "send"
        || word == "program";
}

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

double seconds(const std::string& command, const std::string& text)
{
    bool ok = false;
    const double value = QString::fromStdString(text).trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value) || value < 0 || value > longest_interval_seconds)
        throw UsageError(command + " --interval: '" + text + "' is not a number of seconds from 0 to 86400");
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

// A command's own options follow it, as "--interval 5" or "--interval=5";
// the next word that does not start with "--" ends them.
void read_options(const QStringList& words, qsizetype& i, Command& command)
{
    const bool is_watch = command.kind == Kind::watch;
    while (i + 1 < words.size() && word_at(words, i + 1).starts_with("--")) {
        std::string option = word_at(words, ++i);
        std::optional<std::string> value;
        if (const auto equals = option.find('='); equals != std::string::npos) {
            value = option.substr(equals + 1);
            option.resize(equals);
        }
        auto value_of = [&](const std::string& what) { return value ? *value : value_after(words, i, what); };
        if (option == "--interval")
            command.interval_seconds = seconds(command.word, value_of("a number of seconds"));
        else if (option == "--count" && is_watch)
            command.count = sample_count(value_of("a number of rows"));
        else if (option == "--output")
            command.output = QString::fromStdString(value_of("a file name"));
        else if (option == "--append" && !value)
            command.append = true;
        else if (option == "--dry-run" && !value && !is_watch)
            command.dry_run = true;
        else if (option == "--keep" && !value && !is_watch)
            command.keep = true;
        else if (option == "--climber" && !is_watch)
            command.climber = QString::fromStdString(value_of("a climber's name"));
        else if (option == "--history" && !is_watch)
            command.history = QString::fromStdString(value_of("a history's URL"));
        else if (option == "--desk" && !is_watch)
            command.desk = QString::fromStdString(value_of("a desk's name"));
        else
            throw UsageError(command.word + ": unknown option " + word_at(words, i));
    }
    if (command.output && command.output->isEmpty())
        throw UsageError(command.word + " --output: the file name is empty");
    if (command.append && !command.output)
        throw UsageError(command.word + " --append: needs --output FILE, the record to add to");
}

Command watch_command(const QStringList& words, qsizetype& i)
{
    Command watch{Kind::watch, "watch", {}};
    read_options(words, i, watch);
    return watch;
}

// program [options] FILE
Command program_command(const QStringList& words, qsizetype& i)
{
    Command program{Kind::program, "program", {}};
    read_options(words, i, program);
    program.program_file = QString::fromStdString(value_after(words, i, "the file of a workout program"));
    if (program.program_file.isEmpty())
        throw UsageError("program: the file name is empty");
    if (program.dry_run && program.output)
        throw UsageError("program --dry-run opens nothing: it takes no --output");
    if (program.dry_run && program.keep)
        throw UsageError("program --dry-run opens nothing: it takes no --keep");
    if (program.keep && program.output)
        throw UsageError("program --keep writes the record into the run's folder: it takes no --output");
    if (!program.keep && (!program.climber.isEmpty() || program.history))
        throw UsageError(std::string("program ") + (program.history ? "--history" : "--climber")
                         + ": only a run kept with --keep has a climber and a history");
    if (program.history && program.history->isEmpty())
        throw UsageError("program --history: the URL is empty");
    if (!program.keep && !program.desk.isEmpty())
        throw UsageError("program --desk: only a run kept with --keep has a desk");
    if (program.keep && !program.desk.isEmpty())
        if (const QString fault = history::desk_name_fault(program.desk); !fault.isEmpty())
            throw UsageError("program --desk: " + fault.toStdString());
    if (const std::optional<QString> fault = cli::climber_name_fault(program.climber))
        throw UsageError("program --climber: " + fault->toStdString());
    return program;
}

bool is_hex_byte(const std::string& word)
{
    return !word.empty() && word.size() <= 2
        && word.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// send [--raw] BYTE...: the bytes run until a word that is a command.
Command send_command(const QStringList& words, qsizetype& i)
{
    Command send{Kind::send, "send", {}};
    bool raw = false;
    if (i + 1 < words.size() && words.at(i + 1) == QLatin1String("--raw")) {
        raw = true;
        ++i;
    }
    protocol::Frame bytes;
    while (i + 1 < words.size()) {
        const std::string word = word_at(words, i + 1);
        if (is_command(word))
            break;
        if (!is_hex_byte(word))
            throw UsageError("send: '" + word + "' is not a byte in hex (00 to FF)");
        bytes.push_back(static_cast<protocol::Byte>(std::stoi(word, nullptr, 16)));
        ++i;
    }
    if (bytes.empty())
        throw UsageError("send needs the bytes to send, in hex: send A0 05 01");
    const std::size_t most = raw ? send_payload_max + 2 : send_payload_max;
    if (bytes.size() > most)
        throw UsageError("send: " + std::to_string(bytes.size()) + " bytes, more than the " + std::to_string(most)
                         + (raw ? " of a frame" : " of a payload"));
    send.frame = raw ? bytes : protocol::with_checksum(bytes);
    return send;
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
        } else if (word == "send") {
            commands.push_back(send_command(words, i));
        } else if (word == "program") {
            commands.push_back(program_command(words, i));
        } else if (word.starts_with("-")) {
            // A command's own option after its file: say where it goes.
            const bool own = word == "--dry-run" || word == "--interval" || word.starts_with("--interval=")
                || word == "--output" || word.starts_with("--output=") || word == "--append" || word == "--keep"
                || word == "--climber" || word.starts_with("--climber=") || word == "--history"
                || word.starts_with("--history=") || word == "--desk" || word.starts_with("--desk=");
            if (own && !commands.empty() && commands.back().kind == Kind::program)
                throw UsageError("option " + word + " after the program's file: it goes before it, as in program "
                                 + word + " FILE");
            throw UsageError("option " + word + " after the commands: options come first");
        } else {
            throw UsageError("unknown command '" + word + "'");
        }
    }
    const bool has_program = std::any_of(commands.begin(), commands.end(),
                                         [](const Command& command) { return command.kind == Kind::program; });
    if (has_program && commands.size() > 1)
        throw UsageError("program runs alone: it sends Remote and Start itself, and Stop at its end");
    return commands;
}

}  // namespace ctl
