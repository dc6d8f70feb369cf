#pragma once

// Where a watch writes its CSV: a record file that is never overwritten, or
// standard output.

#include "link/background_writer.hpp"
#include "runner/sample.hpp"

#include <QString>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ctl {

using runner::record_header;

struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

// Opens the record before anything is sent. A new file gets the header; an
// existing one is refused (UsageError), unless `append` is asked and its first
// line is the header; after a partial last row, the next starts on a line of
// its own. `command` names the command in the messages.
File open_record(const std::string& command, const QString& path, bool append);

// A record's rows, written by the writer's thread: the run never waits on
// the disk. The file is closed by its owner once the writer has ended.
class RecordRows {
public:
    RecordRows(std::FILE* record, std::shared_ptr<serial_link::BackgroundWriter> writer);
    // Hands the row to the writer. Throws std::runtime_error, with the
    // system's reason, once an earlier row could not be written.
    void write(const runner::Sample& sample);

private:
    struct Failure {
        std::mutex mutex;
        std::string said;  // why a row could not be written; empty while all were
    };
    std::FILE* record_;
    std::shared_ptr<serial_link::BackgroundWriter> writer_;
    std::shared_ptr<Failure> failure_ = std::make_shared<Failure>();
};

}  // namespace ctl
