#include "protocol/answers.hpp"

#include "protocol/crc16.hpp"

#include <algorithm>

namespace protocol {

namespace {

constexpr Byte reading_code = 0xC2;
constexpr std::size_t payload_max = 4;     // a reading's reply: code, register, 01, value
constexpr std::size_t reading_reply_bytes = payload_max + 2;

// The length of the whole frame that starts `bytes`, or 0 where none does.
std::size_t frame_at(std::span<const Byte> bytes)
{
    for (std::size_t payload = 1; payload <= payload_max && payload + 2 <= bytes.size(); ++payload) {
        const std::uint16_t crc = crc16_modbus(bytes.first(payload));
        if (bytes[payload] == static_cast<Byte>(crc >> 8) && bytes[payload + 1] == static_cast<Byte>(crc & 0xFF))
            return payload + 2;
    }
    return 0;
}

}  // namespace

bool could_answer_command(std::span<const Byte> reply)
{
    for (std::size_t at = 0; at < reply.size();) {
        const std::size_t whole = frame_at(reply.subspan(at));
        if (whole != 0 && reply[at] != reading_code)
            return true;
        // A reading's reply is passed whole: no frame is looked for inside it.
        at += whole != 0 ? whole : 1;
    }
    return false;
}

std::size_t late_answer_of(std::span<const Byte> earlier, std::span<const Byte> reply)
{
    if (earlier.size() < 2 || reply.size() < 2)
        return 0;
    if (earlier[0] == reading_code)
        return reply[0] == earlier[0] && reply[1] == earlier[1] ? std::min(reading_reply_bytes, reply.size()) : 0;
    return reply.size() >= earlier.size() && std::equal(earlier.begin(), earlier.end(), reply.begin()) ? earlier.size()
                                                                                                         : 0;
}

}  // namespace protocol
