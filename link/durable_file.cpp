#include "link/durable_file.hpp"

#include "protocol/thread_aside.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace serial_link {

namespace {

#ifdef _WIN32
int duplicate(int fd) { return _dup(fd); }
void close_duplicate(int fd) { _close(fd); }
#else
int duplicate(int fd) { return ::dup(fd); }
void close_duplicate(int fd) { ::close(fd); }
#endif

// Which file a descriptor is open on: its volume and its number there.
struct FileId {
    unsigned long long volume = 0;
    unsigned long long number = 0;
    bool operator==(const FileId&) const = default;
};

bool identify(int fd, FileId& id)
{
#ifdef _WIN32
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &info))
        return false;
    id = {info.dwVolumeSerialNumber, (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
#else
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return false;
    id = {static_cast<unsigned long long>(status.st_dev), static_cast<unsigned long long>(status.st_ino)};
#endif
    return true;
}

// 0, or the errno of a failed sync.
int sync_descriptor(int fd)
{
#ifdef _WIN32
    if (FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(fd))))
        return 0;
    // FlushFileBuffers says why through GetLastError, not errno.
    return GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
#else
#if defined(__APPLE__)
    // fsync leaves the data in the drive's own cache on macOS; F_FULLFSYNC
    // has the drive write it out. Some file systems refuse it: fsync then.
    if (::fcntl(fd, F_FULLFSYNC) == 0)
        return 0;
    const int synced = ::fsync(fd);
#else
    const int synced = ::fdatasync(fd);
#endif
    // A pipe or a terminal has no disk behind it: nothing to sync.
    return synced == 0 || errno == EINVAL ? 0 : errno;
#endif
}

// The thread that syncs. Each file waits once at most: a write to a file
// whose sync has not begun yet is covered by it. A waiting file is held by a
// duplicate descriptor, so the file may be closed meanwhile. Failures are
// kept until the next write to their file; a wait says each once as well.
class Syncer {
public:
    Syncer() : thread_(protocol::thread_aside([this] { sync_all(); })) {}
    ~Syncer()
    {
        {
            const std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // False, with errno set, when the file cannot be held for its sync. What
    // has no file identity (a pipe on Windows) has no disk behind it either.
    bool ask(int fd)
    {
        FileId id;
        if (!identify(fd, id))
            return true;
        {
            const std::lock_guard lock(mutex_);
            for (const Waiting& waiting : asked_)
                if (waiting.id == id)
                    return true;
            const int copy = duplicate(fd);
            if (copy < 0)
                return false;
            asked_.push_back({id, copy});
        }
        changed_.notify_all();
        return true;
    }

    // 0 once every sync asked for is done, or the errno of one that failed
    // since the last wait. The failure stays with its file until the next
    // wait, so that a write to it before then says it in its own words.
    int wait()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return asked_.empty() && !syncing_; });
        // What an earlier wait said is forgotten: its file may be gone, and
        // a new file can get its identity.
        std::erase_if(failed_, [](const Failed& failed) { return failed.waited; });
        int error = 0;
        for (Failed& failed : failed_) {
            if (!failed.waited && !error)
                error = failed.error;
            failed.waited = true;
        }
        return error;
    }

    // The errno of a failed sync of the file, taken once; 0 where none failed.
    int failure_of(int fd)
    {
        const std::lock_guard lock(mutex_);
        FileId id;
        if (failed_.empty() || !identify(fd, id))
            return 0;
        const auto found = std::find_if(failed_.begin(), failed_.end(), [&](const Failed& f) { return f.id == id; });
        if (found == failed_.end())
            return 0;
        const int error = found->error;
        failed_.erase(found);
        return error;
    }

private:
    struct Waiting {
        FileId id;
        int fd;
    };
    struct Failed {
        FileId id;
        int error;
        bool waited = false;  // said by a wait already
    };

    void sync_all()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return ending_ || !asked_.empty(); });
            if (asked_.empty())
                return;
            const std::vector<Waiting> batch = std::exchange(asked_, {});
            syncing_ = true;
            lock.unlock();
            std::vector<Failed> failed;
            for (const Waiting& waiting : batch) {
                if (const int error = sync_descriptor(waiting.fd))
                    failed.push_back({waiting.id, error, false});
                close_duplicate(waiting.fd);
            }
            lock.lock();
            failed_.insert(failed_.end(), failed.begin(), failed.end());
            syncing_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Waiting> asked_;
    std::vector<Failed> failed_;
    bool syncing_ = false;
    bool ending_ = false;
    std::thread thread_;  // last: it starts once the rest is made
};

Syncer& syncer()
{
    // Ends with the process, after the syncs asked for.
    static Syncer the_syncer;
    return the_syncer;
}

}  // namespace

bool write_durably(std::FILE* file, const std::string& text)
{
    if (std::fputs(text.c_str(), file) < 0 || std::fflush(file) != 0)
        return false;
    const int fd = fileno(file);
    if (const int error = syncer().failure_of(fd)) {
        errno = error;
        return false;
    }
    return syncer().ask(fd);
}

bool wait_for_syncs()
{
    if (const int error = syncer().wait()) {
        errno = error;
        return false;
    }
    return true;
}

bool sync_now(int fd)
{
    if (const int error = sync_descriptor(fd)) {
        errno = error;
        return false;
    }
    return true;
}

bool sync_folder_of(const std::string& path)
{
#ifdef _WIN32
    // NTFS keeps a new file's folder entry in its own journal: nothing to sync.
    (void)path;
    return true;
#else
    const std::string::size_type slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
    const int error = errno;
    ::close(fd);
    errno = error;
    return synced;
#endif
}

bool ends_with_line_end(std::FILE* file)
{
    if (std::fseek(file, 0, SEEK_END) != 0 || std::ftell(file) <= 0)
        return true;
    std::fseek(file, -1, SEEK_END);
    const int last = std::fgetc(file);
    std::fseek(file, 0, SEEK_END);
    return last == '\n';
}

}  // namespace serial_link
