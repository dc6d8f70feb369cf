// The workout window's History with 10,000 runs in the local SQLite file:
// File > History until its first page is listed and the table is painted,
// the table filtered by one climber, 12 weeks of progress summed and drawn
// for one climber, and the table sorted by distance, each the median of its
// repetitions; then the table scrolled to its last run, a page at a time,
// once; and the process's peak memory before that scroll and after it.
// Prints figures.
//   build/bench/tovrane-history-view-bench [RUNS] [REPETITIONS]

#include "bench_runs.hpp"
#include "history/database.hpp"
#include "history/location.hpp"
#include "workout_window/workout_window.hpp"

#include "workout_window/history_model.hpp"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QSettings>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <sys/resource.h>

namespace {

// Runs over the last 12 weeks, a few a day, of 20 climbers and 7 programs.
history::Run bench_run(int n, int runs)
{
    const qint64 span = 84LL * 86400;
    return bench::bench_run(n, history::with_offset(QDateTime::currentDateTime().addSecs(-span + span * n / runs)), false);
}

using bench::median_ms;

double peak_megabytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

template <class T>
T* find(QWidget& window, const char* name)
{
    T* found = window.findChild<T*>(QString::fromLatin1(name));
    if (!found)
        qFatal("no control named %s", name);
    return found;
}

}  // namespace

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10'000;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 9;
    const QTemporaryDir dir;
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath("data")));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.filePath("config"));
    QDir().mkpath(history::data_folder());
    {
        history::Database database(history::parse_location("sqlite:" + history::local_history_path()));
        for (int n = 0; n < runs; ++n)
            database.keep(bench_run(n, runs));
    }
    std::printf("History: peak memory, %d runs kept: %.0f MB\n", runs, peak_megabytes());
    workout_window::WorkoutWindow window(std::chrono::seconds(5),
                                         [] { return std::vector<serial_link::PortDescription>{}; });
    window.show();
    QAction* history = nullptr;
    for (QAction* action : window.findChildren<QAction*>())
        if (action->text() == QStringLiteral("&History..."))
            history = action;

    // Each opening is timed from a reader at rest: the one before has drawn
    // its program's runs, the last of what an opening reads.
    std::vector<double> openings;
    for (int i = 0; i < repetitions; ++i) {
        if (auto* open = window.findChild<QDialog*>(QStringLiteral("history_dialog")))
            delete open;
        QElapsedTimer clock;
        clock.start();
        history->trigger();
        auto* table = find<QTableView>(window, "history");
        if (!QTest::qWaitFor([&] { return table->model()->rowCount() > 0; }, 60000))
            qFatal("the history listed no run");
        table->viewport()->repaint();
        openings.push_back(double(clock.nsecsElapsed()) / 1e6);
        auto* program_runs = find<QWidget>(window, "program_distance");
        if (!QTest::qWaitFor([&] { return !program_runs->accessibleDescription().isEmpty(); }, 60000))
            qFatal("the program's runs were not drawn");
    }
    std::sort(openings.begin(), openings.end());
    const double open_and_list = openings[openings.size() / 2];
    std::printf("History: open and list the first %d of %d runs: %.1f ms (median of %d)\n",
                find<QTableView>(window, "history")->model()->rowCount(), runs, open_and_list, repetitions);

    auto* table = find<QTableView>(window, "history");
    auto* climber = find<QComboBox>(window, "history_climber");
    // A climber's runs are listed once the first row is theirs.
    auto listed_for = [&](const QString& name) {
        return table->model()->rowCount() > 0
               && table->model()->index(0, static_cast<int>(workout_window::RunColumn::climber)).data() == name;
    };
    int listed = 0;
    int k = 0;
    const double by_climber = median_ms(repetitions, [&] {
        climber->setCurrentIndex(1 + k++ % 20);
        if (!QTest::qWaitFor([&] { return listed_for(climber->currentText()); }, 60000))
            qFatal("the history did not list %s's runs", qPrintable(climber->currentText()));
        table->viewport()->repaint();
        listed = table->model()->rowCount();
    });
    std::printf("History: the first %d of one climber's runs: %.1f ms (median of %d)\n", listed, by_climber,
                repetitions);

    auto* progress_of = find<QComboBox>(window, "progress_climber");
    auto* progress = find<QWidget>(window, "progress_distance");
    const double weeks = median_ms(repetitions, [&] {
        const QString before = progress->accessibleDescription();
        progress_of->setCurrentIndex(1 + k++ % 20);
        if (!QTest::qWaitFor([&] { return progress->accessibleDescription() != before; }, 60000))
            qFatal("the progress of %s was not drawn", qPrintable(progress_of->currentText()));
        progress->grab();
    });
    std::printf("History: 12 weeks of one climber's progress: %.1f ms (median of %d)\n", weeks, repetitions);
    std::printf("History: peak memory, open: %.0f MB\n", peak_megabytes());

    climber->setCurrentIndex(0);
    auto climber_at = [&](int row) {
        return table->model()->index(row, static_cast<int>(workout_window::RunColumn::climber)).data();
    };
    if (!QTest::qWaitFor([&] { return table->model()->rowCount() > 1 && climber_at(0) != climber_at(1); }, 60000))
        qFatal("the history did not list everyone's runs again");

    // Sorted by distance, each way in turn: a column without an index of its own.
    const int distance = static_cast<int>(workout_window::RunColumn::distance);
    int turn = 0;
    const double by_distance = median_ms(repetitions, [&] {
        const bool ascending = turn++ % 2 == 0;
        table->sortByColumn(distance, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
        const QString first = ascending ? QStringLiteral("100.0 m") : QStringLiteral("149.0 m");
        if (!QTest::qWaitFor([&] { return table->model()->index(0, distance).data() == first; }, 60000))
            qFatal("the history was not sorted by distance");
        table->viewport()->repaint();
    });
    std::printf("History: the first %d of %d runs by distance: %.1f ms (median of %d)\n",
                table->model()->rowCount(), runs, by_distance, repetitions);

    QElapsedTimer scrolling;
    scrolling.start();
    while (table->model()->canFetchMore({})) {
        const int had = table->model()->rowCount();
        table->scrollToBottom();
        if (!QTest::qWaitFor([&] { return table->model()->rowCount() > had || !table->model()->canFetchMore({}); },
                             60000))
            qFatal("scrolling stopped at %d runs", had);
    }
    table->viewport()->repaint();
    std::printf("History: scrolled to the last of %d runs listed: %.1f ms\n", table->model()->rowCount(),
                double(scrolling.nsecsElapsed()) / 1e6);
    std::printf("History: peak memory, every run listed: %.0f MB\n", peak_megabytes());
    return 0;
}
