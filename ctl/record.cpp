#include "ctl/record.hpp"

#include "ctl/commands.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace ctl {

namespace {

std::string named(const QString& path)
{
    return "watch --output \"" + path.toStdString() + "\"";
}

std::string first_line_of(std::FILE* file)
{
    std::string line;
    for (int c = std::fgetc(file); c != EOF && c != '\n'; c = std::fgetc(file))
        line += static_cast<char>(c);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

}  // namespace

File open_record(const QString& path, bool append)
{
    const QByteArray name = path.toLocal8Bit();
    // "x": created here, or not at all, so that a record is never overwritten.
    if (File created{std::fopen(name.constData(), "wx")}) {
        std::fprintf(created.get(), "%s\n", record_header.data());
        std::fflush(created.get());
        return created;
    }
    if (errno != EEXIST)
        throw UsageError(named(path) + ": cannot create it: " + std::strerror(errno));
    if (!append)
        throw UsageError(named(path) + ": the file exists; a record is never overwritten (--append adds to it)");
    File existing{std::fopen(name.constData(), "a+")};
    if (!existing)
        throw UsageError(named(path) + ": cannot open it: " + std::strerror(errno));
    std::rewind(existing.get());
    if (first_line_of(existing.get()) != record_header)
        throw UsageError(named(path) + ": its first line is not \"" + std::string(record_header)
                         + "\": not a record of tovrane-ctl watch");
    std::fseek(existing.get(), 0, SEEK_END);
    return existing;
}

}  // namespace ctl
