// Preloaded into ser2net by the bridge fixture, where a pseudo-terminal
// stands in for the machine's serial port.
//
// ser2net ends a connection by writing its closing string (Stop) and, once
// the line's output queue reads empty, flushing the line both ways. On a
// serial port that queue holds the bytes not yet sent, so the flush finds
// none of Stop left. A pseudo-terminal's output queue always reads empty,
// and its output flush throws away what the kernel has not yet handed to
// the other side, the simulator: on a loaded machine Stop was lost a few
// times in a hundred. Here the output half of a flush on a pseudo-terminal
// is left out, as a serial port would have had nothing left to throw away;
// the input half and every other device are as they were.

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include <cstdarg>

namespace {

bool is_pseudo_terminal(int fd)
{
    // Unix 98 pseudo-terminal slaves, /dev/pts/N: majors 136 to 143.
    constexpr unsigned first = 136, last = 143;
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISCHR(status.st_mode) && major(status.st_rdev) >= first
        && major(status.st_rdev) <= last;
}

// The flush a serial port's would amount to; -1 where none is left to do.
int kept_part(int fd, int queue)
{
    if (!is_pseudo_terminal(fd))
        return queue;
    if (queue == TCOFLUSH)
        return -1;
    return queue == TCIOFLUSH ? TCIFLUSH : queue;
}

}  // namespace

extern "C" int tcflush(int fd, int queue) noexcept
{
    using Tcflush = int (*)(int, int);
    static const auto real = reinterpret_cast<Tcflush>(dlsym(RTLD_NEXT, "tcflush"));
    const int kept = kept_part(fd, queue);
    return kept < 0 ? 0 : real(fd, kept);
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list arguments;
    va_start(arguments, request);
    void* const argument = va_arg(arguments, void*);
    va_end(arguments);
    using Ioctl = int (*)(int, unsigned long, ...);
    static const auto real = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
    if (request != TCFLSH)
        return real(fd, request, argument);
    const int kept = kept_part(fd, static_cast<int>(reinterpret_cast<long>(argument)));
    return kept < 0 ? 0 : real(fd, request, static_cast<long>(kept));
}
