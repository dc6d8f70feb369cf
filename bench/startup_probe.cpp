// LD_PRELOAD probe: wraps QApplication::exec so that, as soon as the event
// loop has exposed a window, the monotonic time in µs and VmRSS in kB go to
// the descriptor named by STARTUP_PROBE_FD, and the program ends. With
// STARTUP_PROBE_LINGER_MS the program goes on that long after the window is
// exposed before it reports and ends, so that its first paint and whatever it
// does soon after count too.

#include <QGuiApplication>
#include <QTimer>
#include <QWindow>

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long resident_kb()
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, "VmRSS:", 6) == 0)
            kb = std::strtol(line + 6, nullptr, 10);
    std::fclose(status);
    return kb;
}

bool window_exposed()
{
    for (QWindow* window : QGuiApplication::topLevelWindows())
        if (window->isExposed())
            return true;
    return false;
}

void report_and_quit()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long us = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%lld %ld\n", us, resident_kb());
    if (const char* fd = std::getenv("STARTUP_PROBE_FD"))
        (void)!write(std::atoi(fd), line, static_cast<std::size_t>(n));
    QCoreApplication::exit(0);
}

}  // namespace

// QApplication::exec(), as the programs' main() calls it.
extern "C" int _ZN12QApplication4execEv()
{
    using Exec = int (*)();
    static const auto original = reinterpret_cast<Exec>(dlsym(RTLD_NEXT, "_ZN12QApplication4execEv"));
    // Checked on every pass of the event loop until the window is up.
    QTimer watch;
    const char* linger = std::getenv("STARTUP_PROBE_LINGER_MS");
    const int linger_ms = linger ? std::atoi(linger) : 0;
    QObject::connect(&watch, &QTimer::timeout, [&watch, linger_ms] {
        if (!window_exposed())
            return;
        watch.stop();
        if (linger_ms > 0)
            QTimer::singleShot(linger_ms, report_and_quit);
        else
            report_and_quit();
    });
    watch.start(0);
    return original();
}
