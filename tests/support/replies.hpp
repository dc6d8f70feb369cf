#pragma once

// Replies as the controller sends them, for peers played by a test.

#include "protocol/protocol.hpp"
#include "support/pty_peer.hpp"

#include <array>

// A reading reply: request code, 01, the reading, then a checksum. Padded to
// 40 bytes when `full`, so the read returns at once.
inline Bytes reading_reply(std::uint8_t code, std::uint8_t value, bool full = false)
{
    const std::array<std::uint8_t, 3> payload{0xC2, code, 0x01};
    Bytes reply(payload.begin(), payload.end());
    reply.push_back(value);
    const protocol::Frame framed = protocol::build_frame(payload);
    reply.insert(reply.end(), framed.end() - 2, framed.end());
    if (full)
        reply.resize(40, 0);
    return reply;
}

inline constexpr std::uint8_t speed_code = 0x07;
inline constexpr std::uint8_t length_code = 0x05;
