/*
 * Counts opens of one path by draining a non-blocking inotify descriptor into a running total;
 * opens_after sleeps in poll until its span is over and calls opens whenever events arrive, so
 * both return the total since construction.
 */
#include "support/open_counter.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

OpenCounter::OpenCounter(const QString& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    if (fd_ < 0 || inotify_add_watch(fd_, path.toLocal8Bit().constData(), IN_OPEN) < 0)
        throw std::runtime_error("cannot watch " + path.toStdString() + ": " + std::strerror(errno));
}

OpenCounter::~OpenCounter()
{
    ::close(fd_);
}

int OpenCounter::opens()
{
    alignas(inotify_event) char events[4096];
    ssize_t n;
    while ((n = ::read(fd_, events, sizeof events)) > 0)
        for (char* at = events; at < events + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->mask & IN_OPEN)
                ++count_;
            // Records lie back to back, each a header plus len bytes of name.
            at += sizeof(inotify_event) + event->len;
        }
    return count_;
}

int OpenCounter::opens_after(std::chrono::milliseconds span)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + span;
    for (Clock::time_point now = Clock::now(); now < until; now = Clock::now()) {
        pollfd event{fd_, POLLIN, 0};
        // Rounded up: 0.4 ms left polls for 1 ms, where 0 would spin.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        if (::poll(&event, 1, static_cast<int>(left.count())) > 0)
            opens();
    }
    return opens();
}
