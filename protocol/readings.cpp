#include "protocol/protocol.hpp"

#include <charconv>
#include <system_error>

namespace protocol {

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
