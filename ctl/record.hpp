#pragma once

// Where a watch writes its CSV: a record file that is never overwritten, or
// standard output.

#include "runner/sample.hpp"

#include <QString>

#include <cstdio>
#include <memory>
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

}  // namespace ctl
