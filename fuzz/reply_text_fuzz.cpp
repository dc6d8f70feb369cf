// Any reply, as the console and the received line show it: both read back to
// the same bytes.

#include "protocol/reply_text.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> read_back(const std::string& text, const std::string& separator)
{
    std::vector<std::uint8_t> bytes;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(separator, at);
        if (end == std::string::npos)
            end = text.size();
        const int value = std::stoi(text.substr(at, end - at));
        if (value < 0 || value > 255 || std::to_string(value) != text.substr(at, end - at))
            std::abort();
        bytes.push_back(static_cast<std::uint8_t>(value));
        at = end == text.size() ? end : end + separator.size();
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> reply(data, size);
    const std::vector<std::uint8_t> original(reply.begin(), reply.end());
    const std::string list = protocol::reply_as_list(reply);
    const std::string line = protocol::reply_as_line(reply);
    if (list.front() != '[' || list.back() != ']')
        std::abort();
    if (read_back(list.substr(1, list.size() - 2), ", ") != original || read_back(line, " ") != original)
        std::abort();
    return 0;
}
