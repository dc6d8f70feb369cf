#include "support/disk_stand_in.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <dlfcn.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace disk_stand_in {

std::atomic<int> sync_takes_ms{0};
std::atomic<int> syncs_done{0};
std::atomic<bool> full{false};

namespace {

std::mutex stall_mutex;
std::condition_variable thawed;
bool stalled = false;

}  // namespace

void stall()
{
    const std::lock_guard lock(stall_mutex);
    stalled = true;
}

void thaw()
{
    {
        const std::lock_guard lock(stall_mutex);
        stalled = false;
    }
    thawed.notify_all();
}

}  // namespace disk_stand_in

namespace {

bool is_regular_file(int fd)
{
    struct stat status;
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

void wait_while_stalled(int fd)
{
    using namespace disk_stand_in;
    std::unique_lock lock(stall_mutex);
    if (stalled && is_regular_file(fd))
        thawed.wait(lock, [] { return !stalled; });
}

}  // namespace

extern "C" int fdatasync(int fd) noexcept
{
    using namespace disk_stand_in;
    std::this_thread::sleep_for(std::chrono::milliseconds(sync_takes_ms.load()));
    using Fdatasync = int (*)(int);
    static const auto real = reinterpret_cast<Fdatasync>(dlsym(RTLD_NEXT, "fdatasync"));
    const int synced = full && is_regular_file(fd) ? (errno = ENOSPC, -1) : real(fd);
    ++syncs_done;
    return synced;
}

extern "C" ssize_t write(int fd, const void* bytes, size_t size)
{
    using Write = ssize_t (*)(int, const void*, size_t);
    static const auto real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    wait_while_stalled(fd);
    if (disk_stand_in::full && is_regular_file(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, bytes, size);
}

// stdio writes through the C library's own write, which the one above does
// not see: a stream on a stalled disk is held where it is flushed.
extern "C" int fflush(std::FILE* stream)
{
    using Fflush = int (*)(std::FILE*);
    static const auto real = reinterpret_cast<Fflush>(dlsym(RTLD_NEXT, "fflush"));
    if (stream)
        wait_while_stalled(fileno(stream));
    return real(stream);
}
