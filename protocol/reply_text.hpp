#pragma once

// How a reply is shown: on the console as a bracketed list, on the received
// line as plain numbers.

#include <cstdint>
#include <span>
#include <string>

namespace protocol {

// "[160, 5, 0, 178, 114]"; "[]" for no reply.
std::string reply_as_list(std::span<const std::uint8_t> reply);

// "160 5 0 178 114"; "" for no reply.
std::string reply_as_line(std::span<const std::uint8_t> reply);

}  // namespace protocol
