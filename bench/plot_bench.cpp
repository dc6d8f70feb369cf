// tovrane-plot-bench [DAYS]: a record of DAYS days at one sample a second
// (default 30: 2,592,000 rows, about 90 MB) drawn to PNG by tovrane-plot and
// by gnuplot, side by side in one run, with their wall time and peak memory;
// then the redraw of a 1200 x 800 view at several zooms.

#include "plot/chart.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>

#include "bench/spawn.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

// Writes a synthetic CSV record, has tovrane-plot and gnuplot each draw it in a process of its
// own, then loads it here and times redraws at four zooms. run returns a child's figures in this
// struct, and print_run and the ratio look at ok before they use them. The children come before
// the record is loaded: Linux carries a process's peak memory over exec, so a child started from a
// grown benchmark could report the benchmark's peak as its own.
struct Run {
    double seconds;
    double peak_mib;
    bool ok;
};

// A climb: speed 12 m/min with a stop now and then, length growing with it.
void write_record(const std::string& path, long long rows)
{
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file)
        std::exit(1);
    std::fputs("time,speed_m_min,length_m\n", file);
    const std::time_t start = 1796371200;  // 2026-12-04 00:00:00 UTC
    double length = 0;
    for (long long i = 0; i < rows; ++i) {
        const std::time_t t = start + i;
        std::tm utc{};
        gmtime_r(&t, &utc);
        // Every eighth hour stands still: rows 25,200 to 28,799 are the first such stretch.
        // Otherwise the speed steps from 12.0 to 12.6 over seven rows, so that the curve is never
        // flat while moving.
        const double speed = (i / 3600) % 8 == 7 ? 0.0 : 12.0 + 0.1 * static_cast<double>(i % 7);
        // Speed is per minute and rows are per second, hence the 60. The length falls back past
        // 1000 m after some 80 minutes of climbing, which gives the plot steep edges; only the
        // printed value is rounded.
        length = std::fmod(length + speed / 60, 1000.0);
        std::fprintf(file, "%04d-%02d-%02dT%02d:%02d:%02d.000Z,%.1f,%.1f\n", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, speed, length);
    }
    std::fclose(file);
}

// Starts a command and waits for it. A child that could not be started, was killed or exited with
// anything but 0 comes back with ok false.
Run run(const std::vector<std::string>& arguments)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = spawn_quiet(arguments, true);
    if (child < 0)
        return {0, 0, false};
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child, whereas getrusage for children would report the
    // largest of all that had ended so far.
    wait4(child, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {seconds, usage.ru_maxrss / 1024.0, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// The second text also stands for a program that started but failed, as run does not tell the two
// apart.
void print_run(const char* what, const Run& r)
{
    if (r.ok)
        std::printf("%-52s %8.2f s   peak %7.1f MiB\n", what, r.seconds, r.peak_mib);
    else
        std::printf("%-52s did not run\n", what);
}

// The redraw of one view, median of ten, in ms.
double redraw_ms(const plot::Chart& chart, const plot::View& view)
{
    QImage image(1200, 800, QImage::Format_RGB32);
    std::vector<double> times;
    for (int i = 0; i < 10; ++i) {
        QElapsedTimer timer;
        timer.start();
        // The painter is made and ended inside the timed stretch, so setting it up and finishing
        // its drawing count too. The image is made once, outside it.
        QPainter painter(&image);
        plot::paint_chart(painter, image.rect(), chart, view);
        painter.end();
        times.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    // Ten is even, so the median is the mean of the fifth and sixth times.
    return (times[4] + times[5]) / 2;
}

}  // namespace

int main(int argc, char* argv[])
{
    // An argument that is 0, negative or not a number becomes 1 day, so the record is never empty.
    // The wide type keeps days * 86400 from overflowing.
    const long long days = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const long long rows = days * 86400;
    QTemporaryDir dir;
    const std::string record = dir.filePath("climb.csv").toStdString();
    write_record(record, rows);
    std::printf("tovrane-plot-bench: %lld rows (%lld days at one sample a second)\n", rows, days);

    const Run ours = run({PLOT_PATH, "--output", dir.filePath("ours.png").toStdString(), record});
    print_run("tovrane-plot --output PNG, parse and render", ours);
    const std::string script = "set datafile separator ','; set xdata time; set timefmt '%Y-%m-%dT%H:%M:%SZ';"
                               "set terminal pngcairo size 1200,800; set output '"
        + dir.filePath("gnuplot.png").toStdString()
        + "'; set multiplot layout 2,1; plot '" + record + "' using 1:2 every ::1 with lines title 'speed';"
        + "plot '" + record + "' using 1:3 every ::1 with lines title 'length'; unset multiplot";
    const Run gnuplot = run({"gnuplot", "-e", script});
    print_run("gnuplot, the same CSV to PNG", gnuplot);
    if (ours.ok && gnuplot.ok)
        std::printf("%-52s %8.1f x\n", "  gnuplot's time / tovrane-plot's", gnuplot.seconds / ours.seconds);

    QApplication app(argc, argv);
    plot::Chart chart;
    QElapsedTimer loading;
    loading.start();
    chart.records.push_back(std::make_unique<plot::Record>(dir.filePath("climb.csv")));
    std::printf("%-52s %8.2f s\n", "reading the record in process", loading.nsecsElapsed() / 1e9);
    const plot::View whole = plot::whole_view(chart);
    for (const auto& [name, divisor] : {std::pair{"redraw, the whole record", 1.0}, {"redraw, a tenth", 10.0},
                                        {"redraw, a thousandth", 1e3}, {"redraw, a hundred-thousandth", 1e5}}) {
        // Each view is cut from the whole one around its middle, not from the view before. For 30
        // days, a hundred-thousandth is about 26 seconds, or some 26 rows.
        const plot::View view = whole.zoomed(1 / divisor, whole.from_ms + whole.span() / 2, plot::widest_span(chart));
        std::printf("%-52s %8.2f ms\n", name, redraw_ms(chart, view));
    }
    return 0;
}
