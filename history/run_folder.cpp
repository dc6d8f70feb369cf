#include "history/run_folder.hpp"

#include "history/samples.hpp"
#include "link/durable_file.hpp"
#include "workout/program.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

#include <cerrno>
#include <cstring>
#include <map>

namespace history {

namespace {

const QString summary_file = QStringLiteral("summary.txt");
const QString journal_file = QStringLiteral("journal.csv");
const QString record_file = QStringLiteral("record.csv");
const QString started_format = QStringLiteral("yyyy-MM-dd HH:mm:ss");
const QString folder_time_format = QStringLiteral("yyyy-MM-dd HH-mm-ss");

// The namespace of the UUIDs made from folder names.
const QUuid folder_namespace(QStringLiteral("{5b0b6f0e-8d1e-4c52-9a43-2f7f1b6a0c11}"));

QString metres(double m)
{
    return QString::fromStdString(workout::distance_text(m)) + QStringLiteral(" m");
}

long seconds_of_clock(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() != 3)
        return 0;
    return parts[0].toLong() * 3600 + parts[1].toLong() * 60 + parts[2].toLong();
}

// How the window said a run ended before the outcome had a word of its own.
QString outcome_of_ended_text(const QString& ended)
{
    static const std::vector<std::pair<QString, QString>> said{
        {QStringLiteral("finished"), QStringLiteral("finished")},
        {QStringLiteral("stopped by Stop"), QStringLiteral("stopped")},
        {QStringLiteral("closed"), QStringLiteral("closed")},
        {QStringLiteral("by a signal"), QStringLiteral("signalled")},
        {QStringLiteral("too late"), QStringLiteral("late")},
        {QStringLiteral("did not reply"), QStringLiteral("no_reply")},
        {QStringLiteral("device was lost"), QStringLiteral("lost")}};
    for (const auto& [words, outcome] : said)
        if (ended.contains(words))
            return outcome;
    return QStringLiteral("failed");
}

const QString failure_key = QStringLiteral("failure");
const QString climber_key = QStringLiteral("climber");

// A key a line; `failure` may come many times, each kept in `failures`.
// The first line of a key is the one taken: a later one cannot override the
// figures a summary begins with.
std::map<QString, QString> summary_lines(const QByteArray& summary, QStringList& failures)
{
    std::map<QString, QString> lines;
    QTextStream in(summary);
    for (QString line; in.readLineInto(&line);)
        if (line.startsWith(failure_key + QStringLiteral(": ")))
            failures.append(line.section(QStringLiteral(": "), 1));
        else if (line.contains(QStringLiteral(": ")))
            lines.try_emplace(line.section(QStringLiteral(": "), 0, 0), line.section(QStringLiteral(": "), 1));
    return lines;
}

QByteArray contents_of(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A value as one line of summary.txt: a break in a name typed or a file
// named elsewhere would begin a line of its own.
QString one_line(const QString& value)
{
    QString line = value;
    for (QChar& c : line)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    return line;
}

// Written as `name` in `folder` and put on the disk; empty, or why not.
QString write_durably(const QString& folder, const QString& name, const QByteArray& bytes)
{
    QSaveFile file(QDir(folder).filePath(name));
    // On the disk before it takes the name: QSaveFile's own sync ignores a failure.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush())
        return QStringLiteral("cannot write ") + file.fileName() + QStringLiteral(": ") + file.errorString();
    if (!serial_link::sync_now(file.handle())) {
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        file.cancelWriting();
        return QStringLiteral("cannot put ") + file.fileName() + QStringLiteral(" on the disk: ") + why;
    }
    if (!file.commit())
        return QStringLiteral("cannot write ") + file.fileName() + QStringLiteral(": ") + file.errorString();
    return {};
}

// The first *.program of the folder: the program as it ran.
QString program_file_of(const QString& folder)
{
    const QStringList programs = QDir(folder).entryList({QStringLiteral("*.program")}, QDir::Files, QDir::Name);
    return programs.isEmpty() ? QString() : QDir(folder).filePath(programs.front());
}

// A CSV field of the journal; its fields hold no quotes but the action's.
QStringList csv_fields(const QString& line)
{
    QStringList fields;
    QString field;
    bool quoted = false;
    for (int i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            field += c;
            ++i;
        } else if (c == '"')
            quoted = !quoted;
        else if (c == ',' && !quoted) {
            fields.append(field);
            field.clear();
        } else
            field += c;
    }
    fields.append(field);
    return fields;
}

// Each step's start as the journal has it, and the journal's last moment.
struct JournalTimes {
    std::map<std::size_t, QDateTime> step_started;
    QDateTime last;
};

JournalTimes journal_times(const QString& folder)
{
    JournalTimes times;
    QFile file(QDir(folder).filePath(journal_file));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return times;
    QTextStream in(&file);
    QString line;
    in.readLineInto(&line);  // the header
    while (in.readLineInto(&line)) {
        const QStringList fields = csv_fields(line);
        if (fields.size() < 3)
            continue;
        const QDateTime time = QDateTime::fromString(fields[0], Qt::ISODateWithMs);
        if (!time.isValid())
            continue;
        times.last = time;
        if (const auto mark = workout::read_step_action(fields[2].toStdString()))
            times.step_started.emplace(mark->number, time);
    }
    return times;
}

void read_steps(const QString& folder, Run& run, const workout::Program& program)
{
    const JournalTimes times = journal_times(folder);
    for (std::size_t k = 0; k < program.steps.size() && k < std::size_t(run.steps_done); ++k) {
        const workout::Step& planned = program.steps[k];
        StepRun step;
        step.label = QString::fromStdString(workout::step_title(planned));
        step.planned_seconds = planned.duration_seconds;
        step.speed = planned.speed;
        step.angle = planned.angle;
        step.speed_after = planned.speed;
        if (const auto began = times.step_started.find(k + 1); began != times.step_started.end())
            step.started = with_offset(began->second);
        if (const auto next = times.step_started.find(k + 2); next != times.step_started.end())
            step.ended = with_offset(next->second);
        else if (times.last.isValid())
            step.ended = with_offset(times.last);
        run.step_runs.push_back(step);
    }
}

}  // namespace

QUuid uuid_of_old_folder(const QString& folder_name, const QByteArray& summary, const QByteArray& journal)
{
    QCryptographicHash content(QCryptographicHash::Sha256);
    content.addData(summary);
    content.addData(journal);
    return QUuid::createUuidV5(folder_namespace, folder_name.toUtf8() + '\0' + content.result().toHex());
}

std::optional<Run> read_run_folder(const QString& folder_path)
{
    const QFileInfo info(folder_path);
    const QString folder = info.absoluteFilePath();
    const QDir dir(folder);
    QStringList failures;
    const QByteArray summary = contents_of(dir.filePath(summary_file));
    const std::map<QString, QString> lines = summary_lines(summary, failures);
    const QString program_path = program_file_of(folder);
    const bool has_summary = dir.exists(summary_file);
    if (!info.isDir() || (!has_summary && !(dir.exists(journal_file) && !program_path.isEmpty())))
        return std::nullopt;
    auto line = [&lines](const char* key) {
        const auto found = lines.find(QLatin1String(key));
        return found == lines.end() ? QString() : found->second;
    };

    Run run;
    run.folder = folder;
    const QUuid given(line("run"));
    run.id = given.isNull() ? uuid_of_old_folder(info.fileName(), summary, contents_of(dir.filePath(journal_file))) : given;
    run.started = from_local_time_text(line("started at"));
    if (!run.started.isValid()) {
        QDateTime local = QDateTime::fromString(line("started"), started_format);
        if (!local.isValid())
            local = QDateTime::fromString(info.fileName().left(19), folder_time_format);
        run.started = with_offset(local);
    }
    run.ended = from_local_time_text(line("ended at"));
    if (!line("climber").isEmpty())
        run.climber = line("climber");
    run.desk = line("desk");
    run.port = line("port");
    run.program = line("program");
    if (run.program.isEmpty())
        run.program = program_path.isEmpty() ? info.fileName().mid(20) : QFileInfo(program_path).fileName();
    run.seconds_climbed = seconds_of_clock(line("time climbed"));
    run.metres_climbed = line("distance climbed").section(QLatin1Char(' '), 0, 0).toDouble();
    run.metres_planned = line("distance planned").section(QLatin1Char(' '), 0, 0).toDouble();
    run.steps_done = line("steps done").section(QLatin1Char(' '), 0, 0).toInt();
    run.steps = line("steps done").section(QLatin1Char(' '), 2, 2).toInt();
    const QString ended = line("ended");
    run.ended_said = ended;
    run.failures = failures;
    run.outcome = outcome_words().contains(line("outcome")) ? line("outcome") : outcome_of_ended_text(ended);
    run.stop_answered = line("stop answered").isEmpty() ? ended.contains(QLatin1String("Stop answered"))
                                                        : line("stop answered") == QLatin1String("yes");

    if (!program_path.isEmpty()) {
        QFile file(program_path);
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray text = file.readAll();
            run.program_hash = QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
            try {
                const workout::Program program = workout::parse_program(text.toStdString(), program_path.toStdString());
                run.planned_seconds = program.total_seconds;
                if (run.steps == 0)
                    run.steps = int(program.steps.size());
                if (run.metres_planned == 0)
                    run.metres_planned = program.distance_m;
                read_steps(folder, run, program);
            } catch (const workout::ProgramError&) {
                // A program changed since is still the run's file: the row keeps the summary's figures.
            }
        }
    }
    if (!run.ended.isValid() && !run.step_runs.empty())
        run.ended = run.step_runs.back().ended;
    run.samples = samples_of_run_folder(folder);
    return run;
}

QString summary_text(const Run& run)
{
    QString text;
    auto add = [&text](const QString& key, const QString& value) {
        text += key + QStringLiteral(": ") + one_line(value) + '\n';
    };
    add(QStringLiteral("program"), run.program);
    add(QStringLiteral("started"), run.started.toString(started_format));
    add(QStringLiteral("time climbed"), QString::fromStdString(workout::clock_text(run.seconds_climbed)));
    add(QStringLiteral("distance climbed"), metres(run.metres_climbed));
    add(QStringLiteral("distance planned"), metres(run.metres_planned));
    add(QStringLiteral("steps done"), QStringLiteral("%1 of %2").arg(run.steps_done).arg(run.steps));
    if (!run.ended_said.isEmpty())
        add(QStringLiteral("ended"), run.ended_said);
    for (const QString& failure : run.failures)
        add(failure_key, failure);
    add(QStringLiteral("outcome"), run.outcome);
    add(QStringLiteral("stop answered"), run.stop_answered ? QStringLiteral("yes") : QStringLiteral("no"));
    add(QStringLiteral("run"), run.id.toString(QUuid::WithoutBraces));
    add(QStringLiteral("desk"), run.desk);
    add(QStringLiteral("port"), run.port);
    add(QStringLiteral("started at"), local_time_text(run.started));
    add(QStringLiteral("ended at"), local_time_text(run.ended));
    // Last, after every line the machine's figures make.
    add(climber_key, run.climber);
    return text;
}

QString keep_summary(const QString& folder, const Run& run)
{
    return write_durably(folder, summary_file, summary_text(run).toUtf8());
}

QString rename_in_summary(const QString& folder, const QUuid& id, const QString& climber)
{
    const QString path = QDir(folder).filePath(summary_file);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QStringLiteral("cannot read ") + path + QStringLiteral(": ") + file.errorString();
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    file.close();
    if (!lines.isEmpty() && lines.constLast().isEmpty())
        lines.removeLast();
    const QString new_line = climber_key + QStringLiteral(": ") + one_line(climber);
    const QString climber_prefix = climber_key + QStringLiteral(": ");
    const QString run_prefix = QStringLiteral("run: ");
    bool renamed = false;
    bool has_run = false;
    for (QString& line : lines) {
        has_run = has_run || line.startsWith(run_prefix);
        if (line.startsWith(climber_prefix) && !renamed) {
            line = new_line;
            renamed = true;
        }
    }
    // A folder from before the run line is known by its content, which this
    // changes: from now on the UUID the history has is the folder's own.
    if (!has_run)
        lines.append(run_prefix + id.toString(QUuid::WithoutBraces));
    if (!renamed)
        lines.append(new_line);
    return write_durably(folder, summary_file, (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
}

}  // namespace history
