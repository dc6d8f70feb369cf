#pragma once

// Waiting for a child the test forked itself, never longer than a bound: a
// child that hangs is killed (that child alone, never its group), so that a
// fault shows as this test's failure and not as the whole suite's timeout.

#include <chrono>
#include <csignal>
#include <optional>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// The child's wait status once it has ended within `at_most`; nullopt when it
// had to be killed or cannot be waited for.
inline std::optional<int> wait_for_child(pid_t child, std::chrono::milliseconds at_most)
{
    int status = 0;
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (ended >= 0) {
        pollfd fd{ended, POLLIN, 0};
        const bool in_time = ::poll(&fd, 1, static_cast<int>(at_most.count())) > 0;
        ::close(ended);
        if (!in_time)
            ::kill(child, SIGKILL);
        return ::waitpid(child, &status, 0) == child && in_time ? std::optional(status) : std::nullopt;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return std::nullopt;
}
