// tovrane-workout-bench [REPETITIONS]: how soon a Stop pressed in the middle
// of a one-second read is on the line (median and maximum over the
// repetitions, default 20), the window's CPU while a program runs and while
// it is paused, and its start-up instructions beside a bare window with the
// same controls. The window runs offscreen in this process, against a
// pseudo-terminal peer that leaves readings unanswered, so that most of the
// time is spent in a read. Prints figures; it never fails on a slow machine.

#include "bench/startup_count.hpp"
#include "support/pty_peer.hpp"
#include "workout_window/workout_window.hpp"

#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

using Clock = std::chrono::steady_clock;

double cpu_ms()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

bool is_reading(const Bytes& frame)
{
    return !frame.empty() && frame[0] == 0xC2;
}

// Waits for what the figures need; a bench that cannot get there says so and ends.
void await(const std::function<bool()>& done, int timeout_ms, const char* what)
{
    if (QTest::qWaitFor(done, timeout_ms))
        return;
    std::fprintf(stderr, "tovrane-workout-bench: %s did not happen within %d ms\n", what, timeout_ms);
    std::exit(1);
}

// A window on a program of one long step, connected to a fresh peer.
struct Bench {
    explicit Bench(const QString& program, double interval_seconds)
    {
        window = std::make_unique<workout_window::WorkoutWindow>(
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval_seconds)),
            [] { return std::vector<serial_link::PortDescription>{}; });
        window->load(program);
        window->set_port(peer.slave_path());
        window->connect_port();
        await([&] { return window->port_open(); }, 5000, "the port opening");
    }
    void click(const char* name) { window->findChild<QPushButton*>(QString::fromLatin1(name))->click(); }
    void ended(int timeout_ms)
    {
        await([&] { return !window->running(); }, timeout_ms, "the run's end");
    }

    PtyPeer peer;
    std::unique_ptr<workout_window::WorkoutWindow> window;
};

void print(const char* what, std::vector<double> values, const char* unit)
{
    if (values.empty())
        return;
    std::sort(values.begin(), values.end());
    std::printf("%-60s median %8.1f  max %8.1f %s (%zu)\n", what, values[values.size() / 2], values.back(), unit,
                values.size());
}

void stop_latency(const QString& program, int repetitions)
{
    std::vector<double> took;
    for (int i = 0; i < repetitions; ++i) {
        Bench bench(program, 0);
        auto served = bench.peer.serve(is_reading);
        bench.click("start");
        await([&] { return bench.peer.frames_heard.load() >= 5; }, 10000, "the first reading");
        // Somewhere in the read: 0.2 to 0.9 s after the reading went out.
        QTest::qWait(200 + 700 * i / std::max(1, repetitions - 1));
        const Clock::time_point pressed = Clock::now();
        bench.click("stop");
        bench.ended(5000);
        const std::vector<PtyPeer::Heard> heard = served.get();
        if (!heard.empty())
            took.push_back(std::chrono::duration<double, std::milli>(heard.back().at - pressed).count());
    }
    print("Stop pressed mid-read to Stop's first byte on the line", took, "ms");
}

void cpu_while_running(const QString& program)
{
    Bench bench(program, 5);
    auto served = bench.peer.serve();
    bench.click("start");
    await([&] { return bench.peer.frames_heard.load() >= 4; }, 10000, "Start");
    double before = cpu_ms();
    QTest::qWait(20000);
    const double running = (cpu_ms() - before) / 20.0;
    bench.click("pause");
    QTest::qWait(2000);
    before = cpu_ms();
    QTest::qWait(10000);
    const double paused = (cpu_ms() - before) / 10.0;
    bench.click("stop");
    bench.ended(5000);
    served.get();
    std::printf("%-60s %8.2f ms a second (%.2f %%)\n", "CPU while a program runs, a sample every 5 s", running,
                running / 10.0);
    std::printf("%-60s %8.2f ms a second (%.2f %%)\n", "CPU while it is paused", paused, paused / 10.0);
}

void startup_instruction_counts()
{
    const long long workout = startup_instructions(STARTUP_PROBE_PATH, WORKOUT_PATH);
    const long long same = startup_instructions(STARTUP_PROBE_PATH, WORKOUT_CONTROLS_WINDOW_PATH);
    if (workout < 0 || same < 0) {
        std::printf("start-up instructions: valgrind could not count them (is it installed?)\n");
        return;
    }
    std::printf("%-60s %9.1f M\n", "start-up instructions, tovrane-workout", workout / 1e6);
    std::printf("%-60s %9.1f M\n", "start-up instructions, bare window of the same controls", same / 1e6);
    std::printf("%-60s %9.3f x\n", "  ratio", static_cast<double>(workout) / same);
}

}  // namespace

int main(int argc, char* argv[])
{
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tovrane-workout-bench"));
    const QString program = data.filePath(QStringLiteral("long.program"));
    QFile file(program);
    if (!file.open(QIODevice::WriteOnly) || file.write("5:00 speed 6 angle 10 long\n") < 0)
        return 1;
    file.close();
    std::printf("tovrane-workout-bench: %d repetitions\n", repetitions);
    stop_latency(program, repetitions);
    cpu_while_running(program);
    startup_instruction_counts();
    return 0;
}
