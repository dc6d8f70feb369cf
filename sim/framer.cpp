#include "sim/framer.hpp"

#include "protocol/crc16.hpp"

namespace sim {

namespace {

std::size_t frame_length(protocol::Byte first)
{
    switch (first) {
    case 0xA0: return 5;
    case 0xC0: return 3;
    case 0xC2: return 4;
    }
    return 0;
}

bool checksum_holds(const protocol::Frame& buffer, std::size_t length)
{
    const std::uint16_t crc = protocol::crc16_modbus(std::span(buffer).first(length - 2));
    return buffer[length - 2] == (crc >> 8) && buffer[length - 1] == (crc & 0xFF);
}

}  // namespace

Framer::Framer(FrameHandler on_frame, DropHandler on_drop)
    : on_frame_(std::move(on_frame)), on_drop_(std::move(on_drop))
{
}

void Framer::feed(protocol::Byte byte)
{
    buffer_.push_back(byte);
    scan();
}

void Framer::expire()
{
    if (buffer_.empty())
        return;
    on_drop_({buffer_.begin(), buffer_.end()}, "incomplete frame");
    buffer_.erase(buffer_.begin());
    scan();
}

void Framer::scan()
{
    while (!buffer_.empty()) {
        const std::size_t length = frame_length(buffer_[0]);
        if (length == 0) {
            on_drop_({buffer_[0]}, "unknown byte");
            buffer_.erase(buffer_.begin());
            continue;
        }
        if (buffer_.size() < length)
            return;
        const protocol::Frame candidate(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
        if (checksum_holds(buffer_, length)) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
            on_frame_(candidate);
        } else {
            on_drop_(candidate, "bad checksum");
            buffer_.erase(buffer_.begin());
        }
    }
}

}  // namespace sim
