#pragma once

// The commands of a journal (time,source,action,sent,received,result), as
// markers on a record's time axis: "start", "speed 12", "stop".

#include <QString>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plot {

struct Marker {
    std::int64_t time_ms;
    QString label;
    bool failed;  // its result was not "ok"
};

// One CSV line, RFC 4180 quoting, into its fields.
std::vector<std::string> csv_fields(std::string_view line);

// Reads the journal; throws NotARecord (naming the file) when it is none.
// Only commands are markers: connect, close, lost and the readings are left out.
std::vector<Marker> read_journal(const QString& path);

}  // namespace plot
