#pragma once

// One sample of speed and length, taken as every reading of tovrane-ctl is
// taken (stale input dropped first), or through the exchange of whoever
// takes it, and the row it makes in a record.

#include "protocol/protocol.hpp"

#include <QSerialPort>

#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace runner {

// The first line of every record; a row a sample follows it.
inline constexpr std::string_view record_header = "time,speed_m_min,length_m";

struct Sample {
    std::string time;    // when it began, UTC with milliseconds
    std::string speed;   // the reading's text; empty when no usable reply came
    std::string length;
};

// What a reading without a usable reply is said to: standard error, unless
// the program shows it otherwise.
using Say = std::function<void(const std::string& line)>;

// One reading's exchange, journaled under `action`: the reading byte of its
// reply, or protocol::ShortReply.
using Reading = std::function<protocol::Byte(const char* action, std::span<const protocol::Byte> frame)>;

// A reading without a usable reply leaves its field empty and is said under
// `who`; a lost device or an interrupt is thrown. `between`, if set, runs
// between the two readings: what was asked for meanwhile goes out there.
Sample take_sample(const Reading& read, const std::string& who, const std::function<void()>& between = {},
                   const Say& say = {});

// The same, each reading an exchange of its own on ser, stale input dropped first.
Sample take_sample(QSerialPort& ser, const std::string& who, const std::function<void()>& between = {},
                   const Say& say = {});

// A new record with its header, on the disk with its folder: created here
// or not at all, so that a record is never overwritten, and in binary mode,
// so that rows end in a line feed on every system. Null, with errno set
// (EEXIST for a file that is there already), where it cannot be made.
std::FILE* create_record(const std::string& path);

// The CSV row, on the disk before this returns; throws std::runtime_error.
void write_row(std::FILE* record, const Sample& sample);

// The line for the person watching: "2026-12-16T04:27:23.010Z  speed 12.0 m/min  length 1.8 m".
std::string sample_line(const Sample& sample);

// The length, with stale input dropped first.
protocol::Byte fresh_length_reading(QSerialPort& ser);

}  // namespace runner
