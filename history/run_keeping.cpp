#include "history/run_keeping.hpp"

#include "history/location.hpp"
#include "history/private_files.hpp"
#include "history/samples.hpp"
#include "link/durable_file.hpp"
#include "plot/record.hpp"
#include "protocol/distance.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextBoundaryFinder>
#include <QUuid>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

namespace history {

namespace {

constexpr qsizetype longest_name = 80;  // of the program's part of a folder name

QDateTime local_time_of_ms(std::int64_t ms)
{
    return with_offset(QDateTime::fromMSecsSinceEpoch(ms));
}

// The stretches of climbing the journal's commands make.
std::vector<protocol::Climbing> climbing_of(const QString& journal_path)
{
    QFile journal(journal_path);
    if (!journal.open(QIODevice::ReadOnly))
        return {};
    protocol::ClimbingLog log;
    std::int64_t at = 0;
    while (!journal.atEnd()) {
        const QList<QByteArray> fields = journal.readLine().trimmed().split(',');
        if (fields.size() < 4 || !plot::parse_utc_time(fields[0].toStdString(), at))
            continue;
        const QByteArray sent = QByteArray::fromHex(fields[3]);  // "A0 02 0C 42 E8"
        log.add(at, fields[2].toStdString(),
                std::span(reinterpret_cast<const protocol::Byte*>(sent.constData()), static_cast<std::size_t>(sent.size())));
    }
    return log.stretches();
}

// What the machine climbed, by the rule every tool counts a run's distance by.
double metres_climbed(const QString& folder)
{
    try {
        const plot::Record record(QDir(folder).filePath(QStringLiteral("record.csv")));
        const std::optional<std::int64_t> first
            = record.first_length_ms() == 0 ? std::nullopt : std::optional(record.first_length_ms());
        return protocol::run_distance(record.climbed(), first, record.last_length_ms(),
                                      climbing_of(QDir(folder).filePath(QStringLiteral("journal.csv"))));
    } catch (const std::exception&) {
        return 0;  // no record to count from: said when it failed
    }
}

}  // namespace

QString run_folder_name(const QDateTime& local_start, const QString& program_name)
{
    QString name = program_name;
    for (QChar& c : name)
        if (c.unicode() < 0x20 || QStringLiteral("<>:\"/\\|?*").contains(c))
            c = QLatin1Char('_');
    // Cut at a whole character (a letter with its accents, both halves of
    // an emoji), then trimmed: Windows refuses a name that ends in a dot or a space.
    if (name.size() > longest_name) {
        QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, name);
        characters.setPosition(longest_name);
        if (!characters.isAtBoundary())
            characters.toPreviousBoundary();
        name.truncate(characters.position());
    }
    while (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        name.chop(1);
    return local_start.toString(QStringLiteral("yyyy-MM-dd HH-mm-ss")) + (name.isEmpty() ? QString() : " " + name);
}

QString make_run_folder(const QString& program_path, const QString& program_text, const QDateTime& local_start)
{
    const QDir runs(runs_folder());
    if (!runs.mkpath(QStringLiteral(".")) || !keep_folder_private(runs.path()))
        throw std::runtime_error("cannot make the runs folder " + runs.path().toStdString());
    const QString base = run_folder_name(local_start, QFileInfo(program_path).completeBaseName());
    // A name is taken by making its folder, so two runs started in one second never share one.
    QString name = base;
    for (int n = 2; !make_private_folder(runs.path(), name); ++n) {
        if (!runs.exists(name))
            throw std::runtime_error("cannot make the run's folder " + runs.filePath(name).toStdString());
        name = base + QStringLiteral(" (%1)").arg(n);
    }
    const QString folder = runs.filePath(name);
    if (!serial_link::sync_folder_of(QFile::encodeName(folder).toStdString()))
        throw std::runtime_error("cannot make the run's folder " + folder.toStdString());
    QFile copy(QDir(folder).filePath(QFileInfo(program_path).fileName()));
    const QByteArray bytes = program_text.toUtf8();
    // A full disk takes the write into Qt's buffer and fails its flush.
    if (!copy.open(QIODevice::WriteOnly) || copy.write(bytes) != bytes.size() || !copy.flush()) {
        const std::string why = copy.errorString().toStdString();
        copy.close();
        QDir(folder).removeRecursively();  // new and empty but for the copy: no run is in it
        throw std::runtime_error("cannot keep the program in " + folder.toStdString() + ": " + why);
    }
    return folder;
}

QString how_it_ended(const runner::Ending& ending)
{
    QString how;
    switch (ending.outcome) {
    case runner::Outcome::finished: how = QStringLiteral("finished"); break;
    case runner::Outcome::stopped: how = QStringLiteral("stopped by Stop"); break;
    case runner::Outcome::signalled: how = QStringLiteral("by a signal"); break;
    case runner::Outcome::closed: how = QStringLiteral("the window was closed"); break;
    case runner::Outcome::late: how = QStringLiteral("a step came too late"); break;
    case runner::Outcome::no_reply: how = QStringLiteral("the machine did not reply"); break;
    case runner::Outcome::lost: how = QStringLiteral("the device was lost"); break;
    case runner::Outcome::failed: how = QStringLiteral("a failure"); break;
    }
    if (!ending.stop_sent)
        return how + QStringLiteral("; Stop could not be sent");
    return how + (ending.stop_answered ? QStringLiteral("; Stop answered") : QStringLiteral("; Stop not answered"));
}

Run run_of(const runner::Ending& ending, const RunFacts& facts)
{
    Run run;
    run.id = QUuid::createUuid();
    run.folder = facts.folder;
    run.started = ending.steps.empty() ? with_offset(facts.started) : local_time_of_ms(ending.steps.front().started_ms);
    run.ended = ending.steps.empty() ? with_offset(QDateTime::currentDateTime())
                                     : local_time_of_ms(ending.steps.back().ended_ms);
    if (!facts.climber.trimmed().isEmpty())
        run.climber = facts.climber.trimmed();
    run.program = QFileInfo(facts.program_path).fileName();
    run.program_hash
        = QString::fromLatin1(QCryptographicHash::hash(facts.program_text.toUtf8(), QCryptographicHash::Sha256).toHex());
    run.port = facts.port;
    run.desk = desk_name();
    run.planned_seconds = facts.plan.total_seconds;
    run.metres_planned = facts.plan.distance_m;
    run.seconds_climbed = ending.seconds_climbed;
    run.metres_climbed = metres_climbed(facts.folder);
    run.samples = samples_of_run_folder(facts.folder);
    run.steps_done = int(ending.steps_done);
    run.steps = int(facts.plan.steps.size());
    run.outcome = QString::fromLatin1(runner::outcome_word(ending.outcome));
    run.stop_answered = ending.stop_answered;
    run.ended_said = how_it_ended(ending);
    run.failures = facts.failures;
    run.failures.removeAll(QString::fromStdString(ending.said));
    for (const runner::StepRun& ran : ending.steps) {
        StepRun step;
        if (ran.step < facts.plan.steps.size())
            step.label = QString::fromStdString(workout::step_title(facts.plan.steps[ran.step]));
        step.planned_seconds = ran.planned_seconds;
        step.speed = ran.planned_speed;
        step.angle = ran.angle;
        step.started = local_time_of_ms(ran.started_ms);
        step.ended = local_time_of_ms(ran.ended_ms);
        step.speed_after = ran.speed;
        run.step_runs.push_back(step);
    }
    return run;
}

}  // namespace history
