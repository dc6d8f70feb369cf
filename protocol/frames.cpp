#include "protocol/crc16.hpp"
#include "protocol/protocol.hpp"

#include <stdexcept>

namespace protocol {

Frame build_frame(std::span<const Byte> payload)
{
    if (payload.empty() || payload.size() > 3)
        throw std::invalid_argument("a frame payload holds one to three bytes");
    return with_checksum(payload);
}

Frame with_checksum(std::span<const Byte> payload)
{
    const std::uint16_t crc = crc16_modbus(payload);
    Frame frame(payload.begin(), payload.end());
    frame.push_back(static_cast<Byte>(crc >> 8));
    frame.push_back(static_cast<Byte>(crc & 0xFF));
    return frame;
}

Frame speed_frame(Byte speed)
{
    const std::array<Byte, 3> payload{0xA0, 0x02, speed};
    return build_frame(payload);
}

Frame angle_frame(Byte angle)
{
    const std::array<Byte, 3> payload{0xA0, 0x03, angle};
    return build_frame(payload);
}

}  // namespace protocol
