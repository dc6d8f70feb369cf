#include "history_cli/commands.hpp"

#include "cli/command_line.hpp"
#include "cli/terminal.hpp"
#include "fit/fit_file.hpp"
#include "fit/run_folder.hpp"
#include "history/history.hpp"
#include "history/progress.hpp"
#include "history/run_folder.hpp"
#include "history/samples.hpp"
#include "history/schema.hpp"
#include "protocol/console.hpp"
#include "workout/program.hpp"

#include <QCommandLineParser>
#include <QDate>
#include <QFileInfo>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#endif

namespace history_cli {

const char* const command_help = R"(Commands:
  list [--climber NAME] [--program FILE] [--since YYYY-MM-DD] [--until YYYY-MM-DD] [--csv]
      The runs kept, newest first, one a line; --csv gives CSV with a header
      line and distances to 0.01 m. NAME is the whole name, in any case;
      FILE a program's file or its name.
  progress [--climber NAME] [--by week|month] [--since YYYY-MM-DD] [--until YYYY-MM-DD] [--csv]
      Runs, time and distance climbed per ISO week (2026-W51) or month
      (2026-12) of the runs' local time, oldest first, from --since (or 12
      weeks back) to --until (or today); a period without a run shows 0.
  export RUN --fit FILE
      The run, by its UUID or its folder, as a FIT activity file for the
      climber's training platform; an existing FILE is not overwritten.
      Another desk's run, whose folder is not here, is written from the
      samples the shared history keeps of it.
  import PATH...
      Run folders, or folders holding them (another desk's runs/), into the
      history. A run kept already is kept once; a folder that is not a run is
      said and skipped.
  rename-climber OLD NEW
      Gives the runs of OLD the name NEW, in the history and in the summary
      of each run folder on this desk.
  sync
      Sends the runs a shared history lacks, each once.
  setup
      Makes the history's tables, or brings them up to date: run once by the
      owner of a shared history's database. Desks log in as members of
      tovrane_desk (they add and read runs), trainers as members of
      tovrane_trainer (they read runs and rename climbers), the hall's board
      as a member of tovrane_board (it reads runs and the desks' live rows).

History: --history URL, else $TOVRANE_HISTORY, else the local SQLite file
$XDG_DATA_HOME/tovrane-workout/history.sqlite. URL is sqlite:PATH or
postgresql://[USER@][HOST][:PORT]/DATABASE with the parameters host=FOLDER
(a Unix socket's folder), sslmode=MODE and connect_timeout=SECONDS. The password is never given here: libpq reads ~/.pgpass, PGPASSFILE or
PGPASSWORD.
)";

namespace {

void out(const QString& line)
{
    cli::print(stdout, line + '\n');
}

void said(const QString& line)
{
    protocol::print_diagnostic(std::string(name) + ": " + line.toStdString());
}

// Whether standard error is a terminal that shows colour: on Windows, one
// that takes the escape sequences once asked to.
bool colour_on_standard_error()
{
    if (!cli::is_terminal(stderr))
        return false;
#ifdef _WIN32
    const HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    return GetConsoleMode(console, &mode) && SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#else
    return true;
#endif
}

// A server that refuses this desk (a password, a role) waits for a person to
// mend it, and nothing is sent meanwhile: said in red on a terminal, as the
// window says it, and plain in a pipe or a file.
void said_refused(const QString& line)
{
    static const bool colour = colour_on_standard_error();
    protocol::print_diagnostic(colour ? "\033[1;31m" + std::string(name) + ": " + line.toStdString() + "\033[0m"
                                      : std::string(name) + ": " + line.toStdString());
}

bool refused(const history::HistoryError& failure)
{
    const auto* server = dynamic_cast<const history::ServerError*>(&failure);
    return server && server->problem() == history::ServerError::Problem::refused;
}

// A failure that ends the command, exit 1.
int failed(const history::HistoryError& failure)
{
    (refused(failure) ? said_refused : said)(QString::fromUtf8(failure.what()));
    return 1;
}

QString csv_field(const QString& value)
{
    if (!value.contains(QLatin1Char(',')) && !value.contains(QLatin1Char('"')) && !value.contains(QLatin1Char('\n')))
        return value;
    return '"' + QString(value).replace(QLatin1String("\""), QLatin1String("\"\"")) + '"';
}

QString metres(double m)
{
    return QString::fromStdString(workout::distance_text(m));
}

QString clock(long seconds)
{
    return QString::fromStdString(workout::clock_text(seconds));
}

// A command's own options, parsed from the words after its name.
class CommandLine {
public:
    CommandLine(const QString& command, const QList<QCommandLineOption>& options) : command_(command)
    {
        parser_.addOptions(options);
    }

    // The usage error, or nothing.
    std::optional<QString> parse(const QStringList& words)
    {
        if (!parser_.parse(QStringList{command_} + words))
            return command_ + ": " + parser_.errorText();
        return std::nullopt;
    }

    QCommandLineParser& parser() { return parser_; }

    // A day given as YYYY-MM-DD; `bad` is set when it is not one.
    QDate day(const QCommandLineOption& option, std::optional<QString>& bad) const
    {
        if (!parser_.isSet(option))
            return {};
        const QString text = parser_.value(option);
        const QDate date = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
        if (!date.isValid())
            bad = QStringLiteral("%1: --%2 takes a day as YYYY-MM-DD, not '%3'")
                      .arg(command_, option.names().constLast(), text);
        return date;
    }

private:
    QString command_;
    QCommandLineParser parser_;
};

const QCommandLineOption climber_option(QStringLiteral("climber"), QStringLiteral("Only NAME's runs."), QStringLiteral("NAME"));
const QCommandLineOption program_option(QStringLiteral("program"), QStringLiteral("Only runs of FILE."), QStringLiteral("FILE"));
const QCommandLineOption since_option(QStringLiteral("since"), QStringLiteral("From this local day."), QStringLiteral("DAY"));
const QCommandLineOption until_option(QStringLiteral("until"), QStringLiteral("To this local day."), QStringLiteral("DAY"));
const QCommandLineOption csv_option(QStringLiteral("csv"), QStringLiteral("As CSV."));
const QCommandLineOption fit_option(QStringLiteral("fit"), QStringLiteral("The FIT file to write."), QStringLiteral("FILE"));
const QCommandLineOption by_option(QStringLiteral("by"), QStringLiteral("week or month."), QStringLiteral("PERIOD"));

std::unique_ptr<history::History> open_history(const history::Location& location)
{
    // The history says a refusal as it goes on, in the server's own words.
    return std::make_unique<history::History>(location, [](const QString& line) {
        (line.contains(QLatin1String(history::refusal_words)) ? said_refused : said)(line);
    });
}

// The climber as the history spells the name: a person types "mira" for
// Mira. The whole name, without wildcards; a name nobody has stays as given
// and finds no run.
QString climber_as_kept(history::Database& readable, const QString& given)
{
    if (given.isEmpty())
        return given;
    const QStringList names = readable.climbers();
    if (names.contains(given))
        return given;
    for (const QString& name : names)
        if (name.compare(given, Qt::CaseInsensitive) == 0)
            return name;
    return given;
}

// A program by its file's name, as the runs keep it, or by a path to its file.
QString program_name(const QString& given)
{
    if (given.isEmpty())
        return given;
    const QString name = QFileInfo(given).fileName();
    return name.contains(QLatin1Char('.')) ? name : name + QStringLiteral(".program");
}

// Distances to the centimetre, so that sums of a list agree with progress.
QString csv_metres(double m)
{
    return QString::number(m, 'f', 2);
}

int rename_climber(history::History& kept, const QString& from, const QString& to)
{
    history::Database& readable = kept.readable();
    // The folders first: they are the truth, and the history is read again from them.
    int folders_left = 0;
    for (const history::Run& run : kept.local().runs({from, {}, {}, {}}))
        if (QFileInfo(run.folder).isDir())
            if (const QString why = history::rename_in_summary(run.folder, run.id, to); !why.isEmpty()) {
                said(QStringLiteral("rename-climber: ") + why);
                ++folders_left;
            }
    const int renamed = readable.rename_climber(from, to);
    if (&readable != &kept.local())
        kept.local().rename_climber(from, to);
    if (renamed == 0) {
        said(QStringLiteral("rename-climber: no run of '%1' in the history %2").arg(from, kept.location().text));
        return 1;
    }
    out(QStringLiteral("%1 runs renamed from %2 to %3").arg(renamed).arg(from, to));
    return folders_left == 0 ? 0 : 1;
}

// A line of a long listing: written as it comes, flushed once at the end.
void listed(const QString& line)
{
    std::fputs((line + '\n').toLocal8Bit().constData(), stdout);
}

int list(history::History& kept, history::Filter filter, bool csv)
{
    filter.climber = climber_as_kept(kept.readable(), filter.climber);
    if (csv)
        out(QStringLiteral("run,started,climber,program,seconds_climbed,metres_climbed,metres_planned,steps_done,steps,"
                           "ended,desk,folder"));
    kept.readable().each_run(filter, [csv](const history::Run& run) {
        if (csv)
            listed(QStringList{run.id.toString(QUuid::WithoutBraces), history::local_time_text(run.started),
                               csv_field(run.climber), csv_field(run.program), QString::number(run.seconds_climbed),
                               csv_metres(run.metres_climbed), csv_metres(run.metres_planned), QString::number(run.steps_done),
                               QString::number(run.steps), run.outcome, csv_field(run.desk), csv_field(run.folder)}
                       .join(QLatin1Char(',')));
        else
            listed(QStringLiteral("%1  %2  %3  %4 climbed  %5 of %6 m  %7 of %8 steps  %9")
                       .arg(history::local_time_text(run.started), run.climber, run.program, clock(run.seconds_climbed),
                            metres(run.metres_climbed), metres(run.metres_planned), QString::number(run.steps_done),
                            QString::number(run.steps), run.outcome)
                   + QStringLiteral("  %1  %2").arg(run.desk.isEmpty() ? QStringLiteral("-") : run.desk,
                                                    run.id.toString(QUuid::WithoutBraces)));
    });
    std::fflush(stdout);
    return 0;
}

int progress(history::History& kept, const QString& climber, history::By by, const QDate& since, const QDate& until,
             bool csv)
{
    const std::vector<history::Period> periods = history::progress(kept.readable(), climber_as_kept(kept.readable(), climber), by, since, until);
    if (csv)
        out(QStringLiteral("period,runs,seconds_climbed,metres_climbed"));
    for (const history::Period& period : periods)
        out(csv ? QStringLiteral("%1,%2,%3,%4")
                      .arg(period.name)
                      .arg(period.runs)
                      .arg(period.seconds_climbed)
                      .arg(metres(period.metres_climbed))
                : QStringLiteral("%1  %2 runs  %3 climbed  %4 m")
                      .arg(period.name)
                      .arg(period.runs)
                      .arg(clock(period.seconds_climbed), metres(period.metres_climbed)));
    return 0;
}

// The activity `made` gives, as a FIT file in `file`.
int export_activity(const std::function<fit::Activity()>& made, const QString& file)
{
    // As a record is never overwritten, neither is a file the climber may
    // not have sent on yet.
    if (QFileInfo::exists(file)) {
        said(QStringLiteral("export: %1 exists already: not overwritten").arg(file));
        return 1;
    }
    try {
        fit::write_fit(made(), file.toStdString());
    } catch (const std::exception& failure) {
        said(QString::fromUtf8(failure.what()));
        return 1;
    }
    out(QStringLiteral("%1 written").arg(file));
    return 0;
}

// The run kept in `folder` as a FIT activity in `file`.
int export_folder(const QString& folder, const QString& file)
{
    return export_activity([&folder] { return fit::activity_of_run_folder(folder.toStdString()); }, file);
}

// A run from its folder on this desk, else (another desk's run) from the
// samples the history keeps of it: the same file either way.
int export_run(const history::Run& run, const QString& file)
{
    return export_activity([&run] { return history::activity_of_run(run); }, file);
}

// The tables made or migrated by the role this runs as, on that history
// alone: the desk's own file is not opened.
int set_up(const history::Location& location)
{
    try {
        history::Database db(location);
        out(QStringLiteral("the history %1 is at version %2").arg(location.text).arg(db.version()));
        if (location.shared())
            out(QStringLiteral("desks log in as members of %1, trainers as members of %2, the hall's board as a member of %3")
                    .arg(QLatin1String(history::desk_role), QLatin1String(history::trainer_role),
                         QLatin1String(history::board_role)));
        return 0;
    } catch (const history::HistoryError& failure) {
        return failed(failure);
    }
}

}  // namespace

int refuse(const QString& why)
{
    return protocol::usage_error(name, why.toStdString());
}

int run_command(const QString& history_url, const QString& command, const QStringList& words)
{
    // What the command asks for, read before the history is opened: a usage
    // error opens nothing.
    std::function<int(history::History&)> work;
    std::optional<QString> bad;
    if (command == QLatin1String("list")) {
        CommandLine line(command, {climber_option, program_option, since_option, until_option, csv_option});
        if ((bad = line.parse(words)))
            return refuse(*bad);
        if (!line.parser().positionalArguments().isEmpty())
            return refuse(QStringLiteral("list: unexpected word '%1'").arg(line.parser().positionalArguments().front()));
        const history::Filter filter{line.parser().value(climber_option), program_name(line.parser().value(program_option)),
                                     line.day(since_option, bad), line.day(until_option, bad)};
        const bool csv = line.parser().isSet(csv_option);
        work = [filter, csv](history::History& kept) { return list(kept, filter, csv); };
    } else if (command == QLatin1String("progress")) {
        CommandLine line(command, {climber_option, by_option, since_option, until_option, csv_option});
        if ((bad = line.parse(words)))
            return refuse(*bad);
        if (!line.parser().positionalArguments().isEmpty())
            return refuse(
                QStringLiteral("progress: unexpected word '%1'").arg(line.parser().positionalArguments().front()));
        const QString by_word = line.parser().isSet(by_option) ? line.parser().value(by_option) : QStringLiteral("week");
        if (by_word != QLatin1String("week") && by_word != QLatin1String("month"))
            return refuse(QStringLiteral("progress: --by takes week or month, not '%1'").arg(by_word));
        const QDate until = line.parser().isSet(until_option) ? line.day(until_option, bad) : QDate::currentDate();
        const QDate since =
            line.parser().isSet(since_option) ? line.day(since_option, bad) : history::twelve_weeks_before(until);
        if (!bad && since > until)
            bad = QStringLiteral("progress: --since %1 is after --until %2")
                      .arg(since.toString(Qt::ISODate), until.toString(Qt::ISODate));
        const QString climber = line.parser().value(climber_option);
        const history::By by = by_word == QLatin1String("month") ? history::By::month : history::By::week;
        const bool csv = line.parser().isSet(csv_option);
        work = [=](history::History& kept) { return progress(kept, climber, by, since, until, csv); };
    } else if (command == QLatin1String("export")) {
        CommandLine line(command, {fit_option});
        if ((bad = line.parse(words)))
            return refuse(*bad);
        const QStringList given = line.parser().positionalArguments();
        if (given.size() != 1)
            return refuse(QStringLiteral("export: give one run, its UUID or its folder"));
        const QString file = line.parser().value(fit_option);
        if (file.isEmpty())
            return refuse(QStringLiteral("export: --fit FILE names the file to write"));
        // A folder is the run itself: no history needs opening.
        if (QFileInfo(given[0]).isDir())
            return export_folder(given[0], file);
        const QUuid id(given[0]);
        if (id.isNull())
            return refuse(QStringLiteral("export: %1 is neither a run's UUID nor a folder").arg(given[0]));
        work = [id, file, word = given[0]](history::History& kept) {
            std::optional<history::Run> run = kept.local().run(id);
            // Another desk's run is on the server only, and its samples with it.
            const bool here = run && (QFileInfo(run->folder).isDir() || !run->samples.isEmpty());
            if (!here && kept.location().shared())
                if (std::optional<history::Run> shared = kept.readable().run(id))
                    run = std::move(shared);
            if (!run) {
                said(QStringLiteral("no run %1 in the history %2").arg(word, kept.location().text));
                return 1;
            }
            return export_run(*run, file);
        };
    } else if (command == QLatin1String("import")) {
        if (words.isEmpty())
            return refuse(QStringLiteral("import: give one or more run folders, or folders holding them"));
        work = [words](history::History& kept) {
            const history::Imported imported = kept.import_folders(words);
            for (const QStringList& lines : {imported.not_runs, imported.skipped})
                for (const QString& line : lines)
                    said(line);
            out(QStringLiteral("%1 runs added").arg(imported.added));
            out(QStringLiteral("%1 runs kept already").arg(imported.known));
            return imported.skipped.isEmpty() ? 0 : 1;
        };
    } else if (command == QLatin1String("rename-climber")) {
        if (words.size() != 2)
            return refuse(QStringLiteral("rename-climber: give the name as kept and the new name"));
        if (words[1].trimmed().isEmpty())
            return refuse(QStringLiteral("rename-climber: the new name is empty"));
        if (const std::optional<QString> fault = cli::climber_name_fault(words[1]))
            return refuse(QStringLiteral("rename-climber: ") + *fault);
        work = [words](history::History& kept) { return rename_climber(kept, words[0], words[1].trimmed()); };
    } else if (command == QLatin1String("sync")) {
        if (!words.isEmpty())
            return refuse(QStringLiteral("sync: unexpected word '%1'").arg(words.front()));
        work = [](history::History& kept) {
            if (!kept.location().shared()) {
                out(QStringLiteral("%1 is not shared: nothing to send").arg(kept.location().text));
                return 0;
            }
            const int sent = kept.sync();
            out(QStringLiteral("%1 %2 sent to %3")
                    .arg(sent)
                    .arg(sent == 1 ? QStringLiteral("run") : QStringLiteral("runs"), kept.location().text));
            return 0;
        };
    } else if (command == QLatin1String("setup")) {
        if (!words.isEmpty())
            return refuse(QStringLiteral("setup: unexpected word '%1'").arg(words.front()));
    } else
        return refuse(QStringLiteral("unknown command '%1'").arg(command));
    if (bad)
        return refuse(*bad);

    history::Location location;
    try {
        location = history::chosen_location(history_url);
    } catch (const history::HistoryError& wrong) {
        return refuse(QString::fromUtf8(wrong.what()));
    }
    if (!work)
        return set_up(location);
    try {
        std::unique_ptr<history::History> kept = open_history(location);
        const int code = work(*kept);
        // A refusal met while sending what was kept here (an import) was said as the history went on.
        return kept->server_problem() == history::ServerError::Problem::refused ? 1 : code;
    } catch (const history::HistoryError& failure) {
        return failed(failure);
    }
}

}  // namespace history_cli
