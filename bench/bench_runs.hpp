#pragma once

// What the history's benchmarks share: runs of 20 climbers, 7 programs and 3
// desks, and the median time of a piece of work.

#include "history/run.hpp"

#include <QDateTime>
#include <QElapsedTimer>

#include <algorithm>
#include <functional>
#include <vector>

namespace bench {

// Run number `n`, started at `started`; with `steps`, its six steps as run.
inline history::Run bench_run(int n, const QDateTime& started, bool steps)
{
    history::Run run;
    run.id = QUuid::createUuid();
    run.started = started;
    run.ended = run.started.addSecs(1200);
    run.climber = QStringLiteral("climber %1").arg(n % 20);
    run.program = QStringLiteral("program-%1.program").arg(n % 7);
    run.program_hash = QStringLiteral("00ff");
    run.port = QStringLiteral("/dev/ttyUSB0");
    run.desk = QStringLiteral("wall-%1").arg(n % 3);
    run.planned_seconds = 1200;
    run.metres_planned = 150;
    run.seconds_climbed = 900 + n % 300;
    run.metres_climbed = 100 + n % 50;
    run.steps_done = 6;
    run.steps = 6;
    run.outcome = QStringLiteral("finished");
    run.stop_answered = true;
    run.folder = QStringLiteral("/runs/%1").arg(n);
    if (steps)
        for (int k = 0; k < 6; ++k)
            run.step_runs.push_back({QStringLiteral("step %1").arg(k), 200, 8, 20, run.started.addSecs(k * 200),
                                     run.started.addSecs(k * 200 + 200), 8});
    return run;
}

inline double median_ms(int repetitions, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < repetitions; ++i) {
        QElapsedTimer clock;
        clock.start();
        work();
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace bench
