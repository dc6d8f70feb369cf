#include "ctl/record.hpp"

#include "ctl/commands.hpp"
#include "link/durable_file.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ctl {

namespace {

std::string named(const std::string& command, const QString& path)
{
    return command + " --output \"" + path.toStdString() + "\"";
}

// Read with a bound: a file with no line end (/dev/zero, a binary file) is no
// record, and is not read whole to find that out.
std::string first_line_of(std::FILE* file)
{
    constexpr std::size_t longest = 4096;
    std::string line;
    for (int c = std::fgetc(file); c != EOF && c != '\n' && line.size() <= longest; c = std::fgetc(file))
        line += static_cast<char>(c);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

}  // namespace

File open_record(const std::string& command, const QString& path, bool append)
{
    auto named = [&](const QString& file) { return ::ctl::named(command, file); };
    const QByteArray name = path.toLocal8Bit();
    if (File created{runner::create_record(name.toStdString())})
        return created;
    if (errno != EEXIST)
        throw UsageError(named(path) + ": cannot create it: " + std::strerror(errno));
    if (!append)
        throw UsageError(named(path) + ": the file exists; a record is never overwritten (--append adds to it)");
    // Binary, as a new record is: the end is where a seek finds it.
    File existing{std::fopen(name.constData(), "a+b")};
    if (!existing)
        throw UsageError(named(path) + ": cannot open it: " + std::strerror(errno));
    std::rewind(existing.get());
    if (first_line_of(existing.get()) != record_header)
        throw UsageError(named(path) + ": its first line is not \"" + std::string(record_header)
                         + "\": not a record of tovrane-ctl watch");
    // A power cut or a full disk can leave a partial last row: new rows start on a line of their own.
    if (!serial_link::ends_with_line_end(existing.get()) && !serial_link::write_durably(existing.get(), "\n"))
        throw UsageError(named(path) + ": cannot write to it: " + std::strerror(errno));
    return existing;
}

RecordRows::RecordRows(std::FILE* record, std::shared_ptr<serial_link::BackgroundWriter> writer)
    : record_(record), writer_(std::move(writer))
{
}

void RecordRows::write(const runner::Sample& sample)
{
    {
        const std::lock_guard lock(failure_->mutex);
        if (!failure_->said.empty())
            throw std::runtime_error(failure_->said);
    }
    writer_->post([record = record_, failure = failure_, sample] {
        // After a failed row, none is written: the record would have a hole.
        if (const std::lock_guard lock(failure->mutex); !failure->said.empty())
            return;
        try {
            runner::write_row(record, sample);
        } catch (const std::exception& failed) {
            const std::lock_guard lock(failure->mutex);
            failure->said = failed.what();
        }
    });
}

}  // namespace ctl
