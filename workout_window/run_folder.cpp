#include "workout_window/run_folder.hpp"

#include "link/durable_file.hpp"
#include "workout/program.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextBoundaryFinder>
#include <QTextStream>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace workout_window {

namespace {

constexpr qsizetype longest_name = 80;  // of the program's part of a folder name
const QString summary_file = QStringLiteral("summary.txt");
const QString started_format = QStringLiteral("yyyy-MM-dd HH:mm:ss");

// The words of summary.txt, one a line: "program: arc.program".
const QString program_key = QStringLiteral("program");
const QString started_key = QStringLiteral("started");
const QString climbed_key = QStringLiteral("time climbed");
const QString distance_key = QStringLiteral("distance climbed");
const QString planned_key = QStringLiteral("distance planned");
const QString steps_key = QStringLiteral("steps done");
const QString ended_key = QStringLiteral("ended");
const QString failure_key = QStringLiteral("failure");

QString metres(double m)
{
    return QString::fromStdString(workout::distance_text(m)) + QStringLiteral(" m");
}

QString failure_lines(const QStringList& failures)
{
    QString lines;
    for (const QString& failure : failures)
        lines += failure_key + QStringLiteral(": ") + failure + QLatin1Char('\n');
    return lines;
}

}  // namespace

QString runs_folder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/runs");
    QDir().mkpath(folder);
    return folder;
}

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
    const QString base = run_folder_name(local_start, QFileInfo(program_path).completeBaseName());
    QString name = base;
    for (int n = 2; runs.exists(name); ++n)
        name = base + QStringLiteral(" (%1)").arg(n);
    const QString folder = runs.filePath(name);
    if (!runs.mkpath(name) || !serial_link::sync_folder_of(QFile::encodeName(folder).toStdString()))
        throw std::runtime_error("cannot make the run's folder " + folder.toStdString());
    QFile copy(QDir(folder).filePath(QFileInfo(program_path).fileName()));
    const QByteArray bytes = program_text.toUtf8();
    if (!copy.open(QIODevice::WriteOnly) || copy.write(bytes) != bytes.size())
        throw std::runtime_error("cannot keep the program in " + folder.toStdString() + ": "
                                 + copy.errorString().toStdString());
    return folder;
}

QString summary_text(const Summary& summary)
{
    return QStringLiteral("%1: %2\n%3: %4\n%5: %6\n%7: %8\n%9: %10\n")
               .arg(program_key, summary.program, started_key, summary.started.toString(started_format), climbed_key,
                    QString::fromStdString(workout::clock_text(summary.seconds_climbed)), distance_key,
                    metres(summary.metres_climbed), planned_key, metres(summary.metres_planned))
        + QStringLiteral("%1: %2 of %3\n%4: %5\n")
              .arg(steps_key, QString::number(summary.steps_done), QString::number(summary.steps), ended_key,
                   summary.ended)
        + failure_lines(summary.failures)
        + (summary.run.isNull() ? QString()
                                : QStringLiteral("climber: %1\nrun: %2\ndesk: %3\n")
                                      .arg(summary.climber, summary.run.toString(QUuid::WithoutBraces), summary.desk));
}

QString keep_summary(const QString& folder, const Summary& summary)
{
    QSaveFile file(QDir(folder).filePath(summary_file));
    const QByteArray bytes = summary_text(summary).toUtf8();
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

std::vector<PastRun> past_runs()
{
    std::vector<PastRun> runs;
    const QDir folder(runs_folder());
    for (const QFileInfo& entry : folder.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed)) {
        PastRun run{entry.absoluteFilePath(), {}};
        run.summary.started = QDateTime::fromString(entry.fileName().left(19), QStringLiteral("yyyy-MM-dd HH-mm-ss"));
        run.summary.program = entry.fileName().mid(20);
        run.summary.ended = QStringLiteral("(no summary)");
        QFile file(QDir(run.folder).filePath(summary_file));
        if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            QTextStream in(&file);
            for (QString line; in.readLineInto(&line);) {
                const QString key = line.section(QStringLiteral(": "), 0, 0);
                const QString value = line.section(QStringLiteral(": "), 1);
                if (key == program_key)
                    run.summary.program = value;
                else if (key == started_key)
                    run.summary.started = QDateTime::fromString(value, started_format);
                else if (key == climbed_key)
                    run.summary.seconds_climbed = QTime(0, 0).secsTo(QTime::fromString(value, QStringLiteral("H:mm:ss")));
                else if (key == distance_key)
                    run.summary.metres_climbed = value.section(' ', 0, 0).toDouble();
                else if (key == planned_key)
                    run.summary.metres_planned = value.section(' ', 0, 0).toDouble();
                else if (key == steps_key) {
                    run.summary.steps_done = value.section(' ', 0, 0).toULongLong();
                    run.summary.steps = value.section(' ', 2, 2).toULongLong();
                } else if (key == ended_key)
                    run.summary.ended = value;
                else if (key == failure_key)
                    run.summary.failures.append(value);
            }
        }
        runs.push_back(run);
    }
    return runs;
}

}  // namespace workout_window
