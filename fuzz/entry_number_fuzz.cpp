// The entry-number reader on any text: it never crashes, accepts exactly what
// the rule accepts, and limits as a saturating count of the digits would.

#include "protocol/entry_number.hpp"

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>

namespace {

const std::regex whole_number(R"(^[ \t\n\v\f\r]*[+-]?[0-9]+[ \t\n\v\f\r]*$)");

// Counts the number's value up, stopping at 1000: beyond any limit, any length.
int saturated(const std::string& text, bool& negative)
{
    negative = text.find('-') != std::string::npos;
    int value = 0;
    for (char c : text)
        if (c >= '0' && c <= '9')
            value = std::min(value * 10 + (c - '0'), 1000);
    return value;
}

void check(bool holds)
{
    if (!holds)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool valid = std::regex_match(text, whole_number);
    protocol::EntryNumber number;
    try {
        number = protocol::read_entry_number(text);
    } catch (const std::invalid_argument&) {
        check(!valid);
        return 0;
    }
    check(valid);

    bool negative = false;
    const int value = saturated(text, negative);
    check(number.digits.size() == 1 || number.digits.front() != '0');
    check(negative == number.negative || value == 0);
    for (int max : {20, 65}) {
        const protocol::Limited limited = protocol::limit_number(number, max);
        const int expected = negative && value > 0 ? 0 : std::min(value, max);
        check(limited.value == expected);
        check(limited.limited == ((negative && value > 0) || value > max));
    }
    return 0;
}
