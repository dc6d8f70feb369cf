#pragma once

// The checksum of a FIT file: a CRC-16 (polynomial 0x8005, reflected, start 0)
// worked a nibble at a time, low nibble first, as the FIT protocol defines it.
// The header's CRC covers its first 12 bytes; the file's covers every byte
// before it, the header included. A CRC run over bytes followed by their own
// CRC, low byte first, comes out 0.

#include <cstdint>
#include <span>

namespace fit {

std::uint16_t crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0);

}  // namespace fit
