#pragma once

// Whole numbers typed into the speed and angle entries. Numbers of any length
// are taken as typed and compared digit by digit, so nothing can overflow.

#include <string>
#include <string_view>

namespace protocol {

struct EntryNumber {
    bool negative = false;
    std::string digits;  // no leading zeros; "0" for zero
};

// An optional sign, one or more ASCII digits, ASCII white space before and
// after; anything else throws std::invalid_argument.
EntryNumber read_entry_number(std::string_view text);

// Plain decimal value: " +007 " gives "7", "-0" gives "0".
std::string to_decimal(const EntryNumber& n);

struct Limited {
    int value;      // within 0..max
    bool limited;   // the number was outside 0..max
};

// Limit above to max, then below to 0.
Limited limit_number(const EntryNumber& n, int max);

}  // namespace protocol
