// tovrane-soak [EXCHANGES] [CYCLES]: hours of use in minutes. The real panel,
// offscreen, against the simulator at the line's pace: EXCHANGES commands
// (default 1,000), then CYCLES hang-ups of the line, each followed by a new
// Connect (default 50). Prints resident memory and open descriptors before
// and after, the CPU time of an exchange, and every diagnostic that was not
// expected. Exits 1 when a reply went missing, a descriptor was left behind
// or an unexpected diagnostic came.

#include "support/open_link.hpp"
#include "support/panel_fixture.hpp"
#include "support/sim_process.hpp"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

long resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    return -1;
}

long open_descriptors()
{
    return static_cast<long>(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

struct Tally {
    int replies_missing = 0;
    int unexpected = 0;

    void diagnostic(const std::string& where, const std::string& text)
    {
        ++unexpected;
        std::printf("unexpected, %s: %s", where.c_str(), text.c_str());
    }
};

// Local gets its 5-byte echo and 35 bytes of flood: a full 40-byte reply, so
// each exchange ends at its 40th byte rather than at the read's deadline.
constexpr const char* full_reply_start = "[160, 5, 0, 178, 114, 0, 1, 2, ";

void exchange(Panel& panel, Tally& tally, int n)
{
    const Console console = panel.press("btn_local");
    if (!console.out.starts_with(full_reply_start) || console.out.find('\n') + 1 != console.out.size()) {
        ++tally.replies_missing;
        std::printf("exchange %d printed: %s\n", n, console.out.c_str());
    }
    if (!console.err.empty())
        tally.diagnostic("exchange " + std::to_string(n), console.err);
}

// Connect, one exchange, and the line hangs up: one loss line, "No connection".
void hang_up_cycle(Panel& panel, Tally& tally, int n)
{
    SimProcess sim({"--flood", "35", "--hangup-after", "1"});
    const Console connected = panel.connect_to(sim.port());
    if (!connected.err.empty())
        tally.diagnostic("connect " + std::to_string(n), connected.err);
    exchange(panel, tally, n);
    const Console lost = capture_console([&] {
        const QDeadlineTimer deadline(5000);
        while (panel.text_of("lbl_status_connection") != QLatin1String("No connection") && !deadline.hasExpired())
            QTest::qWait(10);
    });
    if (lost.err.find(" lost: ") == std::string::npos || lost.err.find('\n') + 1 != lost.err.size())
        tally.diagnostic("hang-up " + std::to_string(n), lost.err.empty() ? "no loss line\n" : lost.err);
    sim.process().waitForFinished(5000);
}

int count_argument(int argc, char* argv[], int i, int fallback)
{
    return argc > i ? std::max(0, std::atoi(argv[i])) : fallback;
}

}  // namespace

int main(int argc, char* argv[])
{
    const int exchanges = count_argument(argc, argv, 1, 1000);
    const int cycles = count_argument(argc, argv, 2, 50);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Tally tally;
    QElapsedTimer took;
    took.start();
    Panel panel;

    long rss_before = 0, fds_before = 0, rss_after = 0, fds_after = 0;
    double cpu_per_exchange = 0;
    {
        SimProcess sim({"--flood", "35"});
        panel.connect_to(sim.port());
        for (int n = 0; n < 10; ++n)  // warm-up: caches, fonts, the first allocations
            exchange(panel, tally, -n);
        rss_before = resident_kib();
        fds_before = open_descriptors();
        const double cpu_start = cpu_seconds();
        for (int n = 1; n <= exchanges; ++n)
            exchange(panel, tally, n);
        cpu_per_exchange = exchanges > 0 ? (cpu_seconds() - cpu_start) * 1000.0 / exchanges : 0;
        rss_after = resident_kib();
        fds_after = open_descriptors();
        serial_link::close_port(panel.ser);
    }
    const long fds_between = open_descriptors();
    const long rss_between = resident_kib();
    for (int n = 1; n <= cycles; ++n)
        hang_up_cycle(panel, tally, n);
    const long fds_end = open_descriptors();
    const long rss_end = resident_kib();

    std::printf("tovrane-soak: %d exchanges, %d hang-up and reconnect cycles, %.0f s\n", exchanges, cycles,
                took.elapsed() / 1000.0);
    std::printf("exchanges:  resident %ld -> %ld KiB (%+ld KiB), descriptors %ld -> %ld, CPU %.3f ms an exchange\n",
                rss_before, rss_after, rss_after - rss_before, fds_before, fds_after, cpu_per_exchange);
    std::printf("hang-ups:   resident %ld -> %ld KiB (%+ld KiB), descriptors %ld -> %ld\n", rss_between, rss_end,
                rss_end - rss_between, fds_between, fds_end);
    std::printf("replies missing: %d, unexpected diagnostics: %d\n", tally.replies_missing, tally.unexpected);
    const bool sound = tally.replies_missing == 0 && tally.unexpected == 0 && fds_after == fds_before
        && fds_end == fds_between;
    return sound ? 0 : 1;
}
