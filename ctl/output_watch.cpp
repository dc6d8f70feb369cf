#include "ctl/output_watch.hpp"

#include "protocol/thread_aside.hpp"

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ctl {

#ifdef _WIN32

// Windows says a closed pipe at the next write only, as it always has.
OutputWatch::OutputWatch(void (*)() noexcept) {}
OutputWatch::~OutputWatch() = default;

#else

namespace {

bool has_a_reader_that_can_go(int fd)
{
    struct stat status;
    return ::fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

}  // namespace

OutputWatch::OutputWatch(void (*closed)() noexcept)
{
    if (!has_a_reader_that_can_go(STDOUT_FILENO) || ::pipe(wake_) != 0)
        return;
    ::fcntl(wake_[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(wake_[1], F_SETFD, FD_CLOEXEC);
    thread_ = protocol::thread_aside([closed, wake = wake_[0]] {
        // No events asked for: a pipe's writing end reports POLLERR once its
        // reader has closed it, a socket POLLHUP; neither is ever ready to
        // be read, so nothing else wakes this.
        pollfd watched[2] = {{STDOUT_FILENO, 0, 0}, {wake, POLLIN, 0}};
        for (;;) {
            if (::poll(watched, 2, -1) < 0)
                continue;  // EINTR
            if (watched[1].revents)
                return;
            if (watched[0].revents & (POLLERR | POLLHUP))
                closed();
            if (watched[0].revents)
                return;
        }
    });
}

OutputWatch::~OutputWatch()
{
    if (thread_.joinable()) {
        const char end = 0;
        while (::write(wake_[1], &end, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    for (int fd : wake_)
        if (fd >= 0)
            ::close(fd);
}

#endif

}  // namespace ctl
