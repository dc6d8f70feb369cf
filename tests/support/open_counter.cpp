#include "support/open_counter.hpp"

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
            at += sizeof(inotify_event) + event->len;
        }
    return count_;
}
