#include "link/durable_file.hpp"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace serial_link {

namespace {

bool sync(std::FILE* file)
{
#ifdef _WIN32
    return FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)))) != 0;
#else
#if defined(__APPLE__)
    const int synced = fsync(fileno(file));
#else
    const int synced = fdatasync(fileno(file));
#endif
    // A pipe or a terminal has no disk behind it: nothing to sync.
    return synced == 0 || errno == EINVAL;
#endif
}

}  // namespace

bool write_durably(std::FILE* file, const std::string& text)
{
    return std::fputs(text.c_str(), file) >= 0 && std::fflush(file) == 0 && sync(file);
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
