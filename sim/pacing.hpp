#pragma once

// Replies written at the pace of a real line: at 9600 baud with 8N1 framing a
// byte takes 10 bit times, 1.04 ms, and is there only once its stop bit is.
// A USB serial adapter then hands the bytes over in groups, when its latency
// timer runs out (16 ms by default on an FTDI adapter).

#include "protocol/protocol.hpp"

#include <string>

namespace sim {

struct Pacing {
    bool paced = true;
    int baud = 9600;
    int chunk_ms = 0;  // 0: each byte as it comes
};

// Writes every byte at the time the line and the adapter would deliver it;
// false when the line is gone.
bool write_paced(int fd, const protocol::Frame& bytes, const Pacing& pacing);

// The settings, for the log: "9600 baud, 10 bit times a byte (1.04 ms), each byte as it comes".
std::string describe(const Pacing& pacing);

}  // namespace sim
