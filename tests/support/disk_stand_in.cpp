#include "support/disk_stand_in.hpp"

#include <cerrno>
#include <chrono>
#include <dlfcn.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace disk_stand_in {

std::atomic<int> sync_takes_ms{0};
std::atomic<int> syncs_done{0};
std::atomic<bool> full{false};

}  // namespace disk_stand_in

namespace {

bool is_regular_file(int fd)
{
    struct stat status;
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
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
    if (disk_stand_in::full && is_regular_file(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, bytes, size);
}
