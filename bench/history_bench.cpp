// The history with 10,000 runs, in the local SQLite file and on a PostgreSQL
// server of its own: opening it and listing every run, one climber's runs,
// and 12 weeks of progress, each the median of its repetitions; and the time
// from a run's end to its row, locally and on the server. Prints figures.
//   build/bench/tovrane-history-bench [RUNS] [REPETITIONS]

#include "bench_runs.hpp"
#include "history/database.hpp"
#include "history/history.hpp"
#include "history/progress.hpp"
#include "support/pg_server.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

history::Run bench_run(int n)
{
    return bench::bench_run(n, QDateTime(QDate(2025, 1, 6), QTime(7, 0), Qt::OffsetFromUTC, 3600).addSecs(qint64(n) * 5400),
                            true);
}

using bench::median_ms;

void measure(const char* where, const history::Location& location, int runs, int repetitions)
{
    {
        history::Database db(location);
        QElapsedTimer clock;
        clock.start();
        for (int n = 0; n < runs; ++n)
            db.keep(bench_run(n));
        std::printf("%s: %d runs kept in %.1f s\n", where, runs, double(clock.elapsed()) / 1000);
    }
    std::size_t listed = 0;
    const double open_and_list = median_ms(repetitions, [&] {
        history::Database db(location);
        listed = db.runs().size();
    });
    std::printf("%s: open and list %zu runs: %.1f ms (median of %d)\n", where, listed, open_and_list, repetitions);
    history::Database db(location);
    const double by_climber = median_ms(repetitions, [&] { listed = db.runs({QStringLiteral("climber 7"), {}, {}, {}}).size(); });
    std::printf("%s: one climber's %zu runs: %.1f ms\n", where, listed, by_climber);
    const std::optional<history::Run> last = db.run(db.runs().front().id);
    const QDate until = last->started.date();
    const QDate since = history::twelve_weeks_before(until);
    std::size_t periods = 0;
    const double weeks = median_ms(repetitions, [&] {
        periods = history::progress(db.runs({{}, {}, since, until}), history::By::week, since, until).size();
    });
    std::printf("%s: %zu weeks of progress: %.1f ms\n", where, periods, weeks);
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10'000;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 9;
    QTemporaryDir folder;
    qputenv("XDG_DATA_HOME", folder.filePath(QStringLiteral("xdg")).toLocal8Bit());
    qputenv("PGPASSWORD", test_support::PgServer::password_of_superuser);

    measure("sqlite", history::parse_location(QStringLiteral("sqlite:") + folder.filePath(QStringLiteral("bench.sqlite"))),
            runs, repetitions);
    test_support::PgServer server;
    server.create_database(QStringLiteral("bench"));
    measure("postgresql", history::parse_location(server.url(QStringLiteral("bench"))), runs, repetitions);

    // A run's end to its row: kept locally, then sent, as a desk keeps it.
    server.create_database(QStringLiteral("desk"));
    history::History desk(history::parse_location(server.url(QStringLiteral("desk"))), [](const QString& line) {
        std::printf("said: %s\n", qPrintable(line));
    });
    int n = runs;
    const double local = median_ms(repetitions * 5, [&] { desk.local().keep(bench_run(++n)); });
    const double both = median_ms(repetitions * 5, [&] { desk.keep(bench_run(++n)); });
    std::printf("a run's end to its row: local %.1f ms, local and server %.1f ms (median of %d)\n", local, both,
                repetitions * 5);
    return 0;
}
