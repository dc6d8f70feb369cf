#pragma once

// Everything the panel puts on the line and takes out of a reply.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace protocol {

using Byte = std::uint8_t;
using Frame = std::vector<Byte>;

// Payload of one to three bytes, then its CRC-16/MODBUS sent high byte first
// (not the low-byte-first order of Modbus RTU).
Frame build_frame(std::span<const Byte> payload);

// Any payload with its checksum, high byte first: a service technician's raw frame.
Frame with_checksum(std::span<const Byte> payload);

// What the controller accepts: speed 0..20, angle 0..65.
inline constexpr int speed_max = 20;
inline constexpr int angle_max = 65;

// A0 02 v and A0 03 v; the caller has already limited v to 0..20 or 0..65.
Frame speed_frame(Byte speed);
Frame angle_frame(Byte angle);

// The fixed frames, checksum included.
inline constexpr std::array<Byte, 5> stop_frame{0xA0, 0x00, 0x00, 0xE2, 0x71};
inline constexpr std::array<Byte, 5> start_frame{0xA0, 0x01, 0x00, 0x72, 0x70};
inline constexpr std::array<Byte, 5> local_mode_frame{0xA0, 0x05, 0x00, 0xB2, 0x72};
inline constexpr std::array<Byte, 5> remote_mode_frame{0xA0, 0x05, 0x01, 0x72, 0xB3};
inline constexpr std::array<Byte, 3> monitor_all_frame{0xC0, 0x10, 0xBF};
inline constexpr std::array<Byte, 4> monitor_length_frame{0xC2, 0x05, 0xD3, 0x90};
inline constexpr std::array<Byte, 4> monitor_speed_frame{0xC2, 0x07, 0x12, 0x11};

// Both readings live in the fourth byte of their reply.
inline constexpr std::size_t reading_index = 3;

// A reply too short to hold its reading byte.
class ShortReply : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The reading byte of a reply; throws ShortReply, naming the bytes that came,
// when the reply has fewer than four.
Byte reading_byte(std::span<const Byte> reply);

// Speed in m/min from a pulse period of b hundredths of a second (0.082 m per
// pulse); no value for 250 and above, which the controller sends when stopped.
std::optional<double> decode_speed(Byte b);

// Length in m from a pulse count.
double decode_length(Byte b);

// The length counter's range: one byte of 0.082 m pulses, read as 20.9 m
// and then 0.0 as the climb goes on.
inline constexpr double length_wrap_m = 256 * 0.082;

// Metres climbed from one length reading to the next: a fall of more than
// half the counter's range is the counter wrapping, not the machine going back.
double length_rise(double before_m, double after_m);

// One decimal, rounded from the exact binary value, halves to even.
std::string format_reading(double x);

// What the readouts show for a reading byte: "4.9" m/min, "0.0" for a
// stopped machine; "8.2" m.
std::string speed_text(Byte b);
std::string length_text(Byte b);

}  // namespace protocol
