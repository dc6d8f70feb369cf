// The history at a gym's scale: 100,000 runs of 14 climbers, 20 programs of
// 5 to 30 steps, 4 desks, over two years, in the local SQLite file and on a
// PostgreSQL server of its own. `tovrane-history list --csv` and `progress
// --by week` over the two years beside the floor, sqlite3 and psql running
// the same query on the same data: the median time of each and the peak
// memory. Then the time from a run's end to its row in the local file,
// without and with its samples, and what packing a run's samples takes.
// Each run keeps SAMPLES samples (a reading a second; 0: none, as before
// the samples were kept). Prints a table; it never fails on a slow machine.
//   build/bench/tovrane-history-scale-bench [RUNS] [REPETITIONS] [SAMPLES]

#include "bench_runs.hpp"
#include "history/database.hpp"
#include "history/samples.hpp"
#include "spawn.hpp"
#include "support/pg_server.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimeZone>

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace {

// Builds one scratch history in SQLite, copies it through CSV files to PostgreSQL, and times child
// processes reading each copy; single writes and packing are then timed inside this process. fill
// only inserts, so main first opens a history::Database on the file to have its tables, and does
// the same on the server before the copy. measure starts a program through peak-memory, and row
// prints the figures of a program and its floor as one table line. The two dates here bound the
// filled runs, the progress query and the --since and --until words, so both sides sum the same
// span.
const QDate first_day(2025, 1, 1);
const QDate last_day(2026, 12, 31);

// A program as the runs refer to it: its step count is drawn once in fill, so the runs of one
// program share the same planned length.
struct Program {
    QString name;
    int steps;
};

// A run of `samples` readings a second at 8 m/min, a step every minute,
// from 2026-12-31 19:00 UTC: the record's rows and the journal's commands.
fit::RunTrace trace_of_run(int samples)
{
    using namespace std::chrono;
    // The same instant as the 20:00 at +01:00 that main gives the runs it keeps at the end;
    // local_start is an hour later for that offset.
    const fit::Time start{sys_days(year(2026) / 12 / 31) + hours(19)};
    fit::RunTrace trace;
    trace.local_start = start + hours(1);
    double length = 3.0;
    for (int s = 0; s < samples; ++s) {
        // The s % 7 moves a reading 0 to 6 ms off the full second, so the times are not evenly
        // spaced: reading 8 falls at 8,001 ms. Only the stored length is rounded to a tenth; the
        // running one keeps its fraction, or 0.133 m a second would add up wrongly.
        trace.record.push_back({start + milliseconds(s * 1000 + s % 7), 8.0, std::round(length * 10) / 10});
        // Wraps to the start at 21 m, which the first climb from 3 m reaches after about 135
        // readings.
        length = std::fmod(length + 8.0 / 60, 21.0);
        if (s % 60 == 0) {
            // Goes 0, 10, 20, 30 and round again, a value a minute: at s = 300, 300 / 60 = 5, 5 %
            // 4 = 1, so 10.
            const std::uint8_t angle = std::uint8_t(s / 60 % 4 * 10);
            trace.journal.push_back({start + seconds(s), "step " + std::to_string(s / 60 + 1) + " push", {}});
            trace.journal.push_back({start + seconds(s) + milliseconds(100), "angle", {0xA0, 0x03, angle, 0x31, 0x70}});
            trace.journal.push_back({start + seconds(s) + milliseconds(200), "speed", {0xA0, 0x02, 0x08, 0x4D, 0x71}});
            if (s == 0)
                trace.journal.push_back({start + milliseconds(300), "start", {0xA0, 0x01, 0x00, 0x72, 0x70}});
        }
    }
    // One second after the last reading. With 0 samples this is the trace's only line and the
    // record is empty.
    trace.journal.push_back({start + seconds(samples), "stop", {0xA0, 0x00, 0x00, 0xE2, 0x71}});
    return trace;
}

// The same run as its folder holds it, every reading's two exchanges in the journal.
void write_run_folder(const QString& folder, const fit::RunTrace& trace)
{
    QDir().mkpath(folder);
    // The count is taken as milliseconds since the epoch. Without toUTC the text would be in the
    // machine's own zone and lack the Z.
    auto text = [](fit::Time time) {
        return QDateTime::fromMSecsSinceEpoch(time.time_since_epoch().count()).toUTC().toString(Qt::ISODateWithMs).toUtf8();
    };
    QByteArray record = "time,speed_m_min,length_m\n";
    QByteArray journal = "time,source,action,sent,received,result\n";
    for (const fit::RecordRow& row : trace.record) {
        // Both values are dereferenced unchecked, so each row of the trace must have a speed and a
        // length, as those of trace_of_run do.
        record += text(row.time) + ',' + QByteArray::number(*row.speed_m_min, 'f', 1) + ','
                  + QByteArray::number(*row.length_m, 'f', 1) + '\n';
        journal += text(row.time) + ",tovrane-workout,monitor-speed,C2 07 12 11,C2 07 12 0C 00,ok\n";
        journal += text(row.time) + ",tovrane-workout,monitor-length,C2 05 D3 90,C2 05 D3 10 00,ok\n";
    }
    // Commands keep only their action; the sent and received columns stay empty. A trace of 600
    // samples has 32 of them: three for each of ten minutes, a start and a stop.
    for (const fit::Command& line : trace.journal)
        journal += text(line.time) + ",tovrane-workout," + QByteArray::fromStdString(line.action) + ",,,ok\n";
    for (const auto& [name, bytes] : {std::pair{"record.csv", record}, std::pair{"journal.csv", journal}}) {
        QFile file(QDir(folder).filePath(QLatin1String(name)));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            throw std::runtime_error("cannot write " + file.fileName().toStdString());
    }
}

// Runs spread over the two years, at the hours a gym is open, in the
// desk's local time (+01:00 in winter, +02:00 in summer).
void fill(const QString& path, int runs, int samples)
{
    // A named connection, used in an inner block: the database handle and its queries must be gone
    // before removeDatabase, which otherwise warns that the connection is still in use.
    const QString connection = QStringLiteral("fill");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(path);
        if (!db.open())
            throw std::runtime_error(db.lastError().text().toStdString());
        // The fixed seed repeats the same draws from one run of the benchmark to the next, so
        // timings compare like with like; only the ids, from QUuid, differ.
        std::mt19937 random(41);
        std::vector<Program> programs;
        for (int p = 0; p < 20; ++p)
            programs.push_back({QStringLiteral("program-%1.program").arg(p), 5 + int(random() % 26)});
        QSqlQuery query(db);
        // One transaction around all the rows. Without it SQLite would commit each insert by
        // itself, and filling would take far longer.
        query.exec(QStringLiteral("BEGIN"));
        QSqlQuery run_row(db), step_row(db), samples_row(db);
        samples_row.prepare(QStringLiteral("INSERT INTO run_samples (run, samples) VALUES (?, ?)"));
        // Packed once and stored with each run: the rows have a real size without the cost of
        // packing 100,000 times.
        const QByteArray packed = history::packed_samples(trace_of_run(samples));
        run_row.prepare(QStringLiteral(
            "INSERT INTO runs (id, started, started_utc, day, ended, climber, program, program_hash, port, "
            "planned_seconds, metres_planned, seconds_climbed, metres_climbed, steps_done, steps, outcome, "
            "stop_answered, folder, desk, sent) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,1)"));
        step_row.prepare(QStringLiteral("INSERT INTO run_steps (run, number, label, planned_seconds, speed, angle, "
                                        "started, ended, speed_after) VALUES (?,?,?,?,?,?,?,?,?)"));
        const qint64 span = QDateTime(first_day, QTime(0, 0)).secsTo(QDateTime(last_day, QTime(0, 0)));
        for (int n = 0; n < runs; ++n) {
            // Days rise evenly with n. The span is 729 days, so of 100,000 runs number 50,000
            // falls on day 364, 2025-12-31, and the last on day 728, 2026-12-30. The product is
            // taken in 64 bits so that a large run count cannot overflow it.
            const QDate day = first_day.addDays(qint64(n) * (span / 86400) / runs);
            const int offset = day.month() >= 4 && day.month() <= 10 ? 7200 : 3600;
            const QDateTime started(day, QTime(7 + int(random() % 14), int(random() % 60)), Qt::OffsetFromUTC, offset);
            const Program& program = programs[random() % programs.size()];
            // About one run in ten draws its own end, from 1 to all of its steps. A draw of all
            // the steps is still a finished run, since the outcome below compares done with the
            // program's steps.
            const int done = int(random() % 10) == 0 ? 1 + int(random() % program.steps) : program.steps;
            const long seconds = 60L * done + long(random() % 60);
            const QDateTime ended = started.addSecs(seconds);
            const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            // The values bind by position and must keep the order of the columns named in the
            // INSERT. The last column, sent, is the constant 1 there and has no value here.
            for (const QVariant& value :
                 {QVariant(id), QVariant(history::local_time_text(started)), QVariant(started.toSecsSinceEpoch()),
                  QVariant(day.toString(Qt::ISODate)), QVariant(history::local_time_text(ended)),
                  QVariant(QStringLiteral("climber %1").arg(random() % 14)), QVariant(program.name),
                  QVariant(QStringLiteral("5e1f")), QVariant(QStringLiteral("/dev/ttyUSB0")),
                  QVariant(60 * program.steps), QVariant(8.5 * program.steps), QVariant(qlonglong(seconds)),
                  QVariant(double(random() % 100'000) / 1000 + 8.0 * done), QVariant(done), QVariant(program.steps),
                  QVariant(done == program.steps ? QStringLiteral("finished") : QStringLiteral("stopped")), QVariant(1),
                  QVariant(QStringLiteral("/runs/%1").arg(n)), QVariant(QStringLiteral("wall-%1").arg(n % 4))})
                run_row.addBindValue(value);
            if (!run_row.exec())
                throw std::runtime_error(run_row.lastError().text().toStdString());
            if (samples > 0) {
                samples_row.addBindValue(id);
                samples_row.addBindValue(packed);
                if (!samples_row.exec())
                    throw std::runtime_error(samples_row.lastError().text().toStdString());
            }
            // Only steps that were done get a row, a minute each from the start: k = 2 is step 3,
            // from 120 s to 180 s, at speed 6 and angle 20.
            for (int k = 0; k < done; ++k) {
                for (const QVariant& value :
                     {QVariant(id), QVariant(k + 1), QVariant(QStringLiteral("step %1").arg(k + 1)), QVariant(60),
                      QVariant(4 + k % 8), QVariant(k % 4 * 10),
                      QVariant(history::local_time_text(started.addSecs(60 * k))),
                      QVariant(history::local_time_text(started.addSecs(60 * k + 60))), QVariant(4 + k % 8)})
                    step_row.addBindValue(value);
                if (!step_row.exec())
                    throw std::runtime_error(step_row.lastError().text().toStdString());
            }
        }
        query.exec(QStringLiteral("COMMIT"));
        // Gives SQLite's planner its statistics, as VACUUM ANALYZE does for PostgreSQL later, so
        // neither side plans its queries blind.
        query.exec(QStringLiteral("ANALYZE"));
    }
    QSqlDatabase::removeDatabase(connection);
}

// What measure found for one command. The peak is in kilobytes, as peak-memory writes it, and
// stays 0 if its file could not be opened.
struct Measure {
    double seconds = 0;
    long peak_kb = 0;
};

// The median wall time of a program's runs, its output thrown away, and
// the largest resident memory any of them reached, as peak-memory saw it.
Measure measure(const std::vector<std::string>& arguments, int repetitions)
{
    QTemporaryDir folder;
    const std::string peak_file = folder.filePath(QStringLiteral("peak")).toStdString();
    // peak-memory comes first, then its output file, then the program itself. Its own start is
    // part of the wall time, on our side and the floor's alike.
    std::vector<std::string> command{PEAK_MEMORY_PATH, peak_file};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<double> times;
    Measure measured;
    for (int i = 0; i < repetitions; ++i) {
        QElapsedTimer clock;
        clock.start();
        const pid_t child = spawn_quiet(command);
        int status = 0;
        // peak-memory passes on the program's exit status, and 127 when it could not start it, so
        // a missing or failing program throws here and no time is taken from it.
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("cannot run " + arguments[0]);
        times.push_back(double(clock.nsecsElapsed()) / 1e9);
        QFile peak(QString::fromStdString(peak_file));
        if (peak.open(QIODevice::ReadOnly))
            measured.peak_kb = std::max(measured.peak_kb, peak.readAll().trimmed().toLong());
    }
    std::sort(times.begin(), times.end());
    // The middle of an odd count; of an even one, the upper of the two middle times, so 4 runs
    // give the third. Needs at least one repetition.
    measured.seconds = times[times.size() / 2];
    return measured;
}

// The query tovrane-history sends for each, as the floor runs it.
const std::string list_query =
    "SELECT id, started, started_utc, day, ended, climber, program, program_hash, port, planned_seconds, "
    "metres_planned, seconds_climbed, metres_climbed, steps_done, steps, outcome, stop_answered, folder, desk, sent "
    "FROM runs WHERE 1=1 ORDER BY started_utc DESC, id";

// The argument is an SQL expression for the first day of a run's week, put as it stands into both
// SELECT and GROUP BY, since SQLite and PostgreSQL write it differently.
std::string progress_query(const std::string& first_day_of_week)
{
    // The bounds on started_utc are a day wider at each end than the dates, because day is local:
    // a run at 00:30 +02:00 on the first day starts at 22:30 UTC the day before. The conditions on
    // day then cut exactly.
    const std::string since = std::to_string(first_day.startOfDay(QTimeZone::utc()).toSecsSinceEpoch() - 86400);
    const std::string until = std::to_string(last_day.addDays(1).startOfDay(QTimeZone::utc()).toSecsSinceEpoch() + 86400);
    const std::string first = first_day.toString(Qt::ISODate).toStdString();
    const std::string last = last_day.toString(Qt::ISODate).toStdString();
    return "SELECT " + first_day_of_week + ", count(*), sum(seconds_climbed), sum(metres_climbed) FROM runs WHERE 1=1"
           + " AND started_utc >= " + since + " AND day >= '" + first + "' AND started_utc < " + until
           + " AND day <= '" + last + "' GROUP BY " + first_day_of_week;
}

// Prints one line of the table. A ratio above 1 means our program took longer than the floor.
void row(const char* what, const Measure& ours, const Measure& floor)
{
    std::printf("| %s | %.2f s | %.2f s | %.1f× | %.0f MB | %.0f MB |\n", what, ours.seconds, floor.seconds,
                ours.seconds / floor.seconds, double(ours.peak_kb) / 1024, double(floor.peak_kb) / 1024);
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
    const int samples = argc > 3 ? std::atoi(argv[3]) : 600;
    QTemporaryDir folder;
    // The environment is set before any child starts, so all of them inherit it: data goes to the
    // scratch folder, psql finds its password, and a history named in the caller's shell has no
    // effect.
    qputenv("XDG_DATA_HOME", folder.filePath(QStringLiteral("xdg")).toLocal8Bit());
    qputenv("PGPASSWORD", test_support::PgServer::password_of_superuser);
    qunsetenv("TOVRANE_HISTORY");

    const std::string file = folder.filePath(QStringLiteral("scale.sqlite")).toStdString();
    const QString sqlite_url = QStringLiteral("sqlite:") + QString::fromStdString(file);
    history::Database(history::parse_location(sqlite_url));
    QElapsedTimer clock;
    clock.start();
    fill(QString::fromStdString(file), runs, samples);
    std::printf("%d runs of %d samples in %s (%.0f MB), made in %.1f s\n", runs, samples, file.c_str(),
                double(QFileInfo(QString::fromStdString(file)).size()) / 1e6, double(clock.elapsed()) / 1000);

    test_support::PgServer server;
    server.create_database(QStringLiteral("scale"));
    const QString pg_url = server.url(QStringLiteral("scale"));
    history::Database(history::parse_location(pg_url));
    const std::string psql_target = "host=" + server.socket_folder().toStdString() + " dbname=scale user="
                                    + test_support::PgServer::superuser;
    clock.restart();
    // The samples as PostgreSQL's hexadecimal bytea.
    for (const auto& [table, columns] : {std::pair{"runs", "*"}, std::pair{"run_steps", "*"},
                                         std::pair{"run_samples", "run, '\\x' || hex(samples)"}}) {
        const std::string csv = folder.filePath(QString::fromLatin1(table) + ".csv").toStdString();
        // The .output command sends the rows to the CSV file, since measure throws standard output
        // away. measure serves here just to run a command once and throw if it fails.
        measure({"sqlite3", "-csv", file, ".output " + csv, std::string("SELECT ") + columns + " FROM " + table}, 1);
        // No columns are named, so the rows land in the order the SELECT gave them: runs and
        // run_steps must have their columns in the same order in both databases. ON_ERROR_STOP
        // turns a failed copy into an exit status that measure sees.
        measure({"psql", "-q", "-v", "ON_ERROR_STOP=1", psql_target, "-c",
                 std::string("\\copy ") + table + " FROM '" + csv + "' CSV"}, 1);
    }
    measure({"psql", "-q", psql_target, "-c", "VACUUM ANALYZE"}, 1);
    std::printf("copied to PostgreSQL in %.1f s\n\n", double(clock.elapsed()) / 1000);

    const std::string ours = TOVRANE_HISTORY_PATH;
    const std::string since = first_day.toString(Qt::ISODate).toStdString();
    const std::string until = last_day.toString(Qt::ISODate).toStdString();
    auto history_command = [&](const QString& url, std::vector<std::string> words) {
        std::vector<std::string> command{ours, "--history", url.toStdString()};
        command.insert(command.end(), words.begin(), words.end());
        return command;
    };
    const std::vector<std::string> list{"list", "--csv"};
    const std::vector<std::string> progress{"progress", "--by", "week", "--since", since, "--until", until, "--csv"};
    // Ends in -c, so the query has to be the next word, which the lambda below appends to a copy,
    // leaving this list fit for reuse. Unaligned, comma-separated rows without headings come
    // closest to the CSV of the others.
    const std::vector<std::string> psql{"psql", "-A", "-F,", "-t", psql_target, "-c"};
    auto with = [](std::vector<std::string> command, const std::string& last) {
        command.push_back(last);
        return command;
    };

    std::printf("| %d runs, median of %d | ours | floor | ratio | our peak memory | floor's |\n", runs, repetitions);
    std::printf("|---|---|---|---|---|---|\n");
    row("SQLite: `list --csv`", measure(history_command(sqlite_url, list), repetitions),
        measure({"sqlite3", "-csv", file, list_query}, repetitions));
    // Back six days, then on to the next Monday: Wednesday 2025-01-01 gives 2024-12-26, then
    // 2024-12-30, and a Monday gives itself. PostgreSQL's date_trunc below also starts its weeks
    // on Monday.
    row("SQLite: `progress --by week`, two years", measure(history_command(sqlite_url, progress), repetitions),
        measure({"sqlite3", "-csv", file, progress_query("date(day, '-6 days', 'weekday 1')")}, repetitions));
    row("PostgreSQL: `list --csv`", measure(history_command(pg_url, list), repetitions),
        measure(with(psql, list_query), repetitions));
    row("PostgreSQL: `progress --by week`, two years", measure(history_command(pg_url, progress), repetitions),
        measure(with(psql, progress_query("to_char(date_trunc('week', CAST(day AS date)), 'YYYY-MM-DD')")),
                repetitions));

    // A run's end to its row: the file is open, as the writer's thread keeps it.
    history::Database local(history::parse_location(sqlite_url));
    // Counts on through both passes, so no kept run repeats a number; the first is runs + 1.
    int n = runs;
    // At least one reading, so that there is something to pack even when the filled history has no
    // samples.
    const fit::RunTrace run_trace = trace_of_run(std::max(samples, 1));
    const QByteArray packed = history::packed_samples(run_trace);
    for (const bool with_samples : {false, true}) {
        const double keep_ms = bench::median_ms(repetitions * 5, [&] {
            history::Run run = bench::bench_run(++n, QDateTime(last_day, QTime(20, 0), Qt::OffsetFromUTC, 3600), true);
            if (with_samples)
                run.samples = packed;
            local.keep(run);
        });
        std::printf("\na run's end to its row in the local file of %d runs, %s: %.1f ms (median of %d)", runs,
                    with_samples ? "with its samples" : "without samples", keep_ms, repetitions * 5);
    }
    // The samples are packed from the run's folder as the run ends, before its row.
    const QString run_folder = folder.filePath(QStringLiteral("a run"));
    write_run_folder(run_folder, run_trace);
    // Each repetition reads the folder's files again and drops the result. The size printed next
    // is that of the samples packed from the trace in memory.
    const double pack_ms = bench::median_ms(repetitions * 5, [&] { history::samples_of_run_folder(run_folder); });
    std::printf("\na run of %zu samples packed from its folder: %.1f ms (median of %d), %lld bytes\n",
                run_trace.record.size(), pack_ms, repetitions * 5, qlonglong(packed.size()));
    return 0;
}
