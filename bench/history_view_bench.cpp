// The workout window's History with 10,000 runs in the local SQLite file:
// File > History until every run is listed and the table is painted, the
// table filtered by one climber, and 12 weeks of progress summed and drawn
// for one climber; each the median of its repetitions. Prints figures.
//   build/bench/tovrane-history-view-bench [RUNS] [REPETITIONS]

#include "bench_runs.hpp"
#include "history/database.hpp"
#include "history/location.hpp"
#include "workout_window/workout_window.hpp"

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

namespace {

// Runs over the last 12 weeks, a few a day, of 20 climbers and 7 programs.
history::Run bench_run(int n, int runs)
{
    const qint64 span = 84LL * 86400;
    return bench::bench_run(n, history::with_offset(QDateTime::currentDateTime().addSecs(-span + span * n / runs)), false);
}

using bench::median_ms;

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
    workout_window::WorkoutWindow window(std::chrono::seconds(5),
                                         [] { return std::vector<serial_link::PortDescription>{}; });
    window.show();
    QAction* history = nullptr;
    for (QAction* action : window.findChildren<QAction*>())
        if (action->text() == QStringLiteral("&History..."))
            history = action;

    const double open_and_list = median_ms(repetitions, [&] {
        if (auto* open = window.findChild<QDialog*>(QStringLiteral("history_dialog")))
            delete open;
        history->trigger();
        auto* table = find<QTableView>(window, "history");
        if (!QTest::qWaitFor([&] { return table->model()->rowCount() == runs; }, 60000))
            qFatal("the history did not list %d runs", runs);
        table->viewport()->repaint();
    });
    std::printf("History: open and list %d runs: %.1f ms (median of %d)\n", runs, open_and_list, repetitions);

    auto* table = find<QTableView>(window, "history");
    auto* climber = find<QComboBox>(window, "history_climber");
    int listed = 0;
    int k = 0;
    const double by_climber = median_ms(repetitions, [&] {
        climber->setCurrentIndex(1 + k++ % 20);
        table->viewport()->repaint();
        listed = table->model()->rowCount();
    });
    std::printf("History: one climber's %d runs: %.1f ms (median of %d)\n", listed, by_climber, repetitions);

    auto* progress_of = find<QComboBox>(window, "progress_climber");
    auto* progress = find<QWidget>(window, "progress_distance");
    const double weeks = median_ms(repetitions, [&] {
        progress_of->setCurrentIndex(1 + k++ % 20);
        progress->grab();
    });
    std::printf("History: 12 weeks of one climber's progress: %.1f ms (median of %d)\n", weeks, repetitions);
    return 0;
}
