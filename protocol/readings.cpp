#include "protocol/protocol.hpp"
#include "protocol/reply_text.hpp"

#include <charconv>
#include <system_error>

namespace protocol {

Byte reading_byte(std::span<const Byte> reply)
{
    if (reply.size() <= reading_index)
        throw ShortReply("reply too short for a reading: " + std::to_string(reply.size()) + " bytes, "
                         + reply_as_list(reply));
    return reply[reading_index];
}

std::optional<double> decode_speed(Byte b)
{
    if (b >= 250)
        return std::nullopt;
    double t = b * 10;
    if (t < 1.0)
        t = 1.0;
    // Kept in this order so the doubles come out bit for bit as the controller's
    // own conversion: 16 gives exactly 30.75.
    return 82000.0 / t * 6.0 / 100.0;
}

double decode_length(Byte b)
{
    return static_cast<double>(b) * 0.082;
}

std::string format_reading(double x)
{
    // to_chars rounds the exact binary value (halves to even) and, unlike
    // printf, ignores the locale Qt sets, so a German desktop still gets "4.9".
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed, 1);
    if (error != std::errc{})
        return "nan";
    return std::string(text, end);
}

}  // namespace protocol

namespace protocol {

std::string speed_text(Byte b)
{
    const std::optional<double> speed = decode_speed(b);
    return speed ? format_reading(*speed) : "0.0";
}

std::string length_text(Byte b)
{
    return format_reading(decode_length(b));
}

double length_rise(double before_m, double after_m)
{
    const double rise = after_m - before_m;
    return rise < -length_wrap_m / 2 ? rise + length_wrap_m : rise;
}

}  // namespace protocol
