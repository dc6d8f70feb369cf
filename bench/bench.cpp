// tovrane-bench [REPETITIONS]: the panel's own cost beside the fixed timing of
// an exchange (0.1 s wait, then up to 1 s of reading), and its start-up beside
// an empty Qt window. Median and range over the repetitions (default 20).

#include "link/serial_link.hpp"
#include "protocol/protocol.hpp"
#include "bench/spawn.hpp"
#include "bench/startup_count.hpp"
#include "support/bridge.hpp"
#include "support/open_link.hpp"
#include "support/sim_process.hpp"

#include <QCoreApplication>
#include <QSerialPort>
#include <QTemporaryDir>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// User and system time of a rusage, in ms.
double cpu_ms_of(const rusage& usage)
{
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double cpu_ms()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return cpu_ms_of(usage);
}

void print(const char* what, std::vector<double> values, const char* unit)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    std::printf("%-52s median %9.3f %-3s range %9.3f .. %9.3f\n", what, median, unit, values.front(), values.back());
}

void exchanges(int repetitions)
{
    OpenLink port;
    const std::span<const protocol::Byte> frame = protocol::local_mode_frame;
    // As every command of the panel runs it.
    auto exchange = [&] {
        serial_link::send_frame(port.ser, frame);
        serial_link::wait_before_reading();
        serial_link::read_reply(port.ser);
    };
    std::vector<double> wall, overhead, cpu, handover, cpu_full, write_us;
    for (int i = 0; i < repetitions; ++i) {
        // A five-byte answer, at once: the read runs its whole second.
        auto answered = port.peer.answer(frame.size(), Bytes(5, 0xA5));
        const double cpu_before = cpu_ms();
        const auto start = Clock::now();
        exchange();
        const auto end = Clock::now();
        cpu.push_back(cpu_ms() - cpu_before);
        answered.get();
        wall.push_back(ms_between(start, end));
        overhead.push_back(ms_between(start, end) - 1100.0);

        // Forty bytes, the fortieth well inside the read: how soon after it the read returns.
        Clock::time_point fortieth;
        std::thread peer([&] {
            port.peer.answer(frame.size(), Bytes(39, 0x5A)).get();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            port.peer.write(Bytes{0x5A});
            fortieth = Clock::now();
        });
        const double cpu_before_full = cpu_ms();
        exchange();
        const auto returned = Clock::now();
        cpu_full.push_back(cpu_ms() - cpu_before_full);
        peer.join();
        handover.push_back(ms_between(fortieth, returned));

        const auto write_start = Clock::now();
        serial_link::send_frame(port.ser, frame);
        write_us.push_back(ms_between(write_start, Clock::now()) * 1000.0);
        port.peer.received();
    }
    print("exchange, 5-byte answer: send_frame to read_reply", wall, "ms");
    print("  overhead beyond the fixed 0.1 s + 1 s", overhead, "ms");
    print("  CPU time (user + system) of the exchange", cpu, "ms");
    print("exchange, 40-byte answer: 40th byte to read_reply", handover, "ms");
    print("  CPU time (user + system) of the exchange", cpu_full, "ms");
    print("send_frame of 5 bytes, one write per byte", write_us, "us");
}

// Waits for the child; its CPU time (user + system) in ms.
// The time from a frame's last byte to the whole of its 5-byte reply, against
// tovrane-sim at 9600 baud: what fits into the one-second read.
std::vector<double> round_trips(const QString& port, int repetitions)
{
    QSerialPort ser;
    serial_link::configure_port(ser);
    serial_link::open_port(ser, port);
    std::vector<double> times;
    for (int i = 0; i < repetitions; ++i) {
        serial_link::send_frame(ser, protocol::local_mode_frame);
        const auto sent = Clock::now();
        while (ser.bytesAvailable() < 5 && ser.waitForReadyRead(1000)) {
        }
        times.push_back(ms_between(sent, Clock::now()));
        ser.readAll();
    }
    serial_link::close_port(ser);
    return times;
}

// One exchange's reply on the simulator's own pseudo-terminal, and through
// ser2net and socat on the loopback, as the desk reaches the board.
void network_exchanges(int repetitions)
{
    SimProcess sim;
    print("round trip, frame to 5-byte reply, direct pty", round_trips(sim.port(), repetitions), "ms");
    const Ser2net ser2net(sim.port());
    QTemporaryDir dir;
    const QString bridge_port = dir.filePath("tovrane-port");
    const SocatBridge bridge(bridge_port, ser2net.tcp_port());
    print("round trip, through socat and ser2net (loopback)", round_trips(bridge_port, repetitions), "ms");
}

double reap_cpu_ms(pid_t child)
{
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    return cpu_ms_of(usage);
}

// tovrane-ctl: from the process's start to its first byte on the line, and
// one `local` against the simulator from start to exit.
void ctl_runs(int repetitions)
{
    std::vector<double> first_byte, total, cpu;
    PtyPeer peer;
    const std::string port = peer.slave_path().toStdString();
    for (int i = 0; i < repetitions; ++i) {
        const auto start = Clock::now();
        const pid_t ctl = spawn_quiet({CTL_PATH, "--port", port, "local"});
        if (ctl < 0)
            std::exit(1);
        // The first byte, then a full reply, so the exchange ends at once.
        peer.answer(1, Bytes(40, 0x5A)).get();
        first_byte.push_back(ms_between(start, Clock::now()));
        reap_cpu_ms(ctl);
        peer.received();
    }
    SimProcess sim;
    const std::string sim_port = sim.port().toStdString();
    for (int i = 0; i < repetitions; ++i) {
        const auto start = Clock::now();
        const pid_t ctl = spawn_quiet({CTL_PATH, "--port", sim_port, "local"});
        if (ctl < 0)
            std::exit(1);
        cpu.push_back(reap_cpu_ms(ctl));
        total.push_back(ms_between(start, Clock::now()));
    }
    print("tovrane-ctl: process start to its first byte on the line", first_byte, "ms");
    print("tovrane-ctl local against the simulator, start to exit", total, "ms");
    print("  CPU time (user + system) of the whole process", cpu, "ms");
}

struct Startup {
    double ms;
    long rss_kb;
};

// Process start to the window exposed, through the preloaded probe.
Startup start_once(const char* program)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        std::exit(1);
    std::vector<std::string> settings{"QT_QPA_PLATFORM=offscreen", "LD_PRELOAD=" STARTUP_PROBE_PATH,
                                      "STARTUP_PROBE_FD=" + std::to_string(pipe_fds[1])};
    for (char** variable = environ; *variable; ++variable)
        if (!std::string(*variable).starts_with("LD_PRELOAD=") && !std::string(*variable).starts_with("QT_QPA_PLATFORM="))
            settings.emplace_back(*variable);
    std::vector<char*> env;
    for (std::string& setting : settings)
        env.push_back(setting.data());
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program), nullptr};

    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = 0;
    if (posix_spawn(&child, program, nullptr, nullptr, argv, env.data()) != 0)
        std::exit(1);
    close(pipe_fds[1]);
    char line[64] = {};
    const ssize_t n = read(pipe_fds[0], line, sizeof line - 1);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    long long shown_us = 0;
    long rss = -1;
    if (n <= 0 || std::sscanf(line, "%lld %ld", &shown_us, &rss) != 2) {
        std::fprintf(stderr, "%s did not report its window\n", program);
        std::exit(1);
    }
    const long long start_us = static_cast<long long>(start.tv_sec) * 1000000 + start.tv_nsec / 1000;
    return {(shown_us - start_us) / 1000.0, rss};
}

void startups(int repetitions)
{
    std::vector<double> panel_ms, empty_ms, label_ms, ratio, label_ratio, panel_rss, empty_rss, label_rss;
    for (const char* program : {PANEL_PATH, EMPTY_WINDOW_PATH, LABEL_WINDOW_PATH})
        start_once(program);  // warms the page cache for all three
    for (int i = 0; i < repetitions; ++i) {
        const Startup panel = start_once(PANEL_PATH);
        const Startup empty = start_once(EMPTY_WINDOW_PATH);
        const Startup label = start_once(LABEL_WINDOW_PATH);
        panel_ms.push_back(panel.ms);
        empty_ms.push_back(empty.ms);
        label_ms.push_back(label.ms);
        ratio.push_back(panel.ms / empty.ms);
        label_ratio.push_back(panel.ms / label.ms);
        panel_rss.push_back(panel.rss_kb / 1024.0);
        empty_rss.push_back(empty.rss_kb / 1024.0);
        label_rss.push_back(label.rss_kb / 1024.0);
    }
    print("start-up to window shown, tovrane-panel (offscreen)", panel_ms, "ms");
    print("start-up to window shown, empty Qt window", empty_ms, "ms");
    print("start-up to window shown, window with one label", label_ms, "ms");
    print("  ratio panel / empty window", ratio, "x");
    print("  ratio panel / one-label window", label_ratio, "x");
    print("resident memory after start-up, tovrane-panel", panel_rss, "MiB");
    print("resident memory after start-up, empty Qt window", empty_rss, "MiB");
    print("resident memory after start-up, one-label window", label_rss, "MiB");
}

void startup_instruction_counts(Platform platform, const char* where)
{
    const long long panel = startup_instructions(STARTUP_PROBE_PATH, PANEL_PATH, {}, platform);
    const long long same = startup_instructions(STARTUP_PROBE_PATH, SAME_CONTROLS_WINDOW_PATH, {}, platform);
    const long long empty = startup_instructions(STARTUP_PROBE_PATH, EMPTY_WINDOW_PATH, {}, platform);
    if (panel < 0 || same < 0 || empty < 0) {
        std::printf("start-up instructions (%s): valgrind could not count them (is it installed?)\n", where);
        return;
    }
    const auto row = [where](const char* what, long long count) {
        std::printf("%-66s %9.1f M\n", (std::string("start-up instructions (") + where + "), " + what).c_str(), count / 1e6);
    };
    row("tovrane-panel", panel);
    row("window of the same controls", same);
    row("empty Qt window", empty);
    std::printf("%-66s %9.3f x\n", "  ratio panel / window of the same controls", static_cast<double>(panel) / same);
}

// Beside the bare window of the panel's widgets and a configured, closed
// QSerialPort that lives beside the project (../shared/bench), counted until
// 3 s after each window is exposed, so that the first paint and anything
// either does soon after its start count too.
void bare_panel_instruction_counts(Platform platform, const char* where)
{
#ifdef BARE_PANEL_PATH
    constexpr int linger_ms = 3000;
    const long long panel = startup_instructions(STARTUP_PROBE_PATH, PANEL_PATH, {}, platform, linger_ms);
    const long long bare = startup_instructions(STARTUP_PROBE_PATH, BARE_PANEL_PATH, {}, platform, linger_ms);
    if (panel < 0 || bare < 0) {
        std::printf("start-up instructions to 3 s after the window (%s): valgrind could not count them\n", where);
        return;
    }
    const auto row = [where](const char* what, long long count) {
        std::printf("%-66s %9.1f M\n", (std::string("to 3 s after the window (") + where + "), " + what).c_str(),
                    count / 1e6);
    };
    row("tovrane-panel", panel);
    row("the shared bare window", bare);
    std::printf("%-66s %9.3f x\n", "  ratio panel / the shared bare window", static_cast<double>(panel) / bare);
#else
    std::printf("start-up beside the shared bare window (%s): not measured, no ../shared/bench beside the project "
                "when it was configured\n", where);
#endif
}

}  // namespace

int main(int argc, char* argv[])
{
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    QCoreApplication app(argc, argv);
    std::printf("tovrane-bench: %d repetitions\n", repetitions);
    exchanges(repetitions);
    network_exchanges(repetitions);
    ctl_runs(repetitions);
    startups(repetitions);
    startup_instruction_counts(Platform::offscreen, "offscreen");
    startup_instruction_counts(Platform::xcb_on_xvfb, "xcb, Xvfb");
    bare_panel_instruction_counts(Platform::offscreen, "offscreen");
    bare_panel_instruction_counts(Platform::xcb_on_xvfb, "xcb, Xvfb");
    return 0;
}
