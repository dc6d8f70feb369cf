#include "protocol/reply_text.hpp"

namespace protocol {

namespace {

std::string joined(std::span<const std::uint8_t> reply, const char* separator)
{
    std::string text;
    for (std::size_t i = 0; i < reply.size(); ++i) {
        if (i > 0)
            text += separator;
        text += std::to_string(reply[i]);
    }
    return text;
}

}  // namespace

std::string reply_as_list(std::span<const std::uint8_t> reply)
{
    return "[" + joined(reply, ", ") + "]";
}

std::string reply_as_line(std::span<const std::uint8_t> reply)
{
    return joined(reply, " ");
}

}  // namespace protocol
