#include "bench/startup_count.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

long long startup_instructions(const char* probe, const char* program, const std::string& arguments, Platform platform,
                               int linger_ms)
{
    char log[] = "/tmp/tovrane-bench-callgrind-XXXXXX";
    const int fd = mkstemp(log);
    if (fd < 0)
        return -1;
    close(fd);
    // Qt's xcb platform forks a child that would count its own total: only
    // the program's is wanted.
    const std::string command = std::string(platform == Platform::xcb_on_xvfb ? "xvfb-run -a env QT_QPA_PLATFORM=xcb"
                                                                     : "env QT_QPA_PLATFORM=offscreen")
        + " LD_PRELOAD=" + probe + " STARTUP_PROBE_LINGER_MS=" + std::to_string(linger_ms)
        + " STARTUP_PROBE_FD=1 valgrind --tool=callgrind --child-silent-after-fork=yes --callgrind-out-file=/dev/null "
        + program + " " + arguments + " >/dev/null 2>" + log;
    const int status = std::system(command.c_str());
    long long collected = -1;
    if (std::FILE* out = std::fopen(log, "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, out))
            if (const char* at = std::strstr(line, "Collected : "))
                collected = std::atoll(at + std::strlen("Collected : "));
        std::fclose(out);
    }
    std::remove(log);
    return status == 0 ? collected : -1;
}
