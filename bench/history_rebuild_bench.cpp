// The rebuild of a damaged history from its run folders: RUNS folders (each
// with its program of six steps, its journal and its summary) under the runs
// folder, the history file overwritten with garbage, and the time the
// history takes to open: move the file aside, read every folder, keep every
// run. Then the time of a start with every folder indexed already. Prints
// the figures; it never fails on a slow machine.
//   build/bench/tovrane-history-rebuild-bench [RUNS] [REPETITIONS]

#include "bench_runs.hpp"
#include "history/history.hpp"
#include "history/location.hpp"
#include "history/run_folder.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

const QByteArray program_text = "300 speed 8 angle 10 warm-up\n200 speed 10 angle 20 arc\n200 speed 12 angle 30 push\n"
                                "200 speed 10 angle 20 arc\n200 speed 12 angle 40 push\n100 speed 6 rest\n";

void write(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
}

// Folder `n`, as a desk leaves a run: the program, a journal of its steps, the summary.
void make_run_folder(const QDir& runs, int n)
{
    history::Run run = bench::bench_run(n, QDateTime(QDate(2025, 1, 1), QTime(8, 0), Qt::OffsetFromUTC, 3600).addSecs(n * 3600LL), true);
    const QString name = run.started.toString(QStringLiteral("yyyy-MM-dd HH-mm-ss")) + QStringLiteral(" arc");
    run.folder = runs.filePath(name);
    run.program = QStringLiteral("arc.program");
    if (!runs.mkpath(name))
        throw std::runtime_error("cannot make " + run.folder.toStdString());
    write(run.folder + QStringLiteral("/arc.program"), program_text);
    QByteArray journal = "time,source,action,sent,received,result\n";
    const QDateTime utc = run.started.toUTC();
    for (int k = 0; k < 6; ++k)
        journal += utc.addSecs(k * 200).toString(Qt::ISODateWithMs).toUtf8()
                   + ",tovrane-workout,step " + QByteArray::number(k + 1) + " arc,,,ok\n";
    journal += utc.addSecs(1200).toString(Qt::ISODateWithMs).toUtf8() + ",tovrane-workout,stop,A0 00 00 E2 71,A0 00 00 E2 71,ok\n";
    write(run.folder + QStringLiteral("/journal.csv"), journal);
    write(run.folder + QStringLiteral("/summary.txt"), history::summary_text(run).toUtf8());
}

double seconds_to_open(const history::Location& where, int& said)
{
    QElapsedTimer clock;
    clock.start();
    history::History opened(where, [&said](const QString&) { ++said; });
    return double(clock.nsecsElapsed()) / 1e9;
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10'000;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 3;
    QTemporaryDir folder;
    qputenv("XDG_DATA_HOME", folder.filePath(QStringLiteral("xdg")).toLocal8Bit());
    qunsetenv("TOVRANE_HISTORY");
    const QDir runs_folder(history::runs_folder());
    QElapsedTimer clock;
    clock.start();
    for (int n = 0; n < runs; ++n)
        make_run_folder(runs_folder, n);
    std::printf("%d run folders made in %.1f s\n", runs, double(clock.elapsed()) / 1000);

    const history::Location where = history::parse_location(QStringLiteral("sqlite:") + history::local_history_path());
    std::vector<double> rebuilds, starts;
    for (int r = 0; r < repetitions; ++r) {
        write(history::local_history_path(), QByteArray(64 * 1024, 'x'));
        int said = 0;
        rebuilds.push_back(seconds_to_open(where, said));
        const std::vector<history::Run> kept = history::History(where, [](const QString&) {}).local().runs();
        if (int(kept.size()) != runs || said != 1)
            std::printf("the rebuild kept %zu of %d runs and said %d lines\n", kept.size(), runs, said);
        starts.push_back(seconds_to_open(where, said));
        for (const QString& aside : QDir(history::data_folder()).entryList({QStringLiteral("history.sqlite.damaged-*")}))
            QFile::remove(QDir(history::data_folder()).filePath(aside));
    }
    std::sort(rebuilds.begin(), rebuilds.end());
    std::sort(starts.begin(), starts.end());
    std::printf("| %d run folders, median of %d | seconds |\n|---|---|\n", runs, repetitions);
    std::printf("| a damaged history rebuilt from the folders | %.2f s |\n", rebuilds[rebuilds.size() / 2]);
    std::printf("| a start with every folder indexed | %.2f s |\n", starts[starts.size() / 2]);
    return 0;
}
