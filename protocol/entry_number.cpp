#include "protocol/entry_number.hpp"

#include <stdexcept>

namespace protocol {

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Both hold digits without leading zeros, so the longer one is the greater.
bool greater_than(const std::string& digits, const std::string& limit)
{
    if (digits.size() != limit.size())
        return digits.size() > limit.size();
    return digits > limit;
}

}  // namespace

EntryNumber read_entry_number(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_blank(text[begin]))
        ++begin;
    while (end > begin && is_blank(text[end - 1]))
        --end;
    std::string_view body = text.substr(begin, end - begin);

    EntryNumber number;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        number.negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty())
        throw std::invalid_argument("the entry holds no whole number");
    for (char c : body)
        if (!is_digit(c))
            throw std::invalid_argument("the entry holds no whole number");

    const std::size_t first = body.find_first_not_of('0');
    number.digits = first == std::string_view::npos ? "0" : std::string(body.substr(first));
    if (number.digits == "0")
        number.negative = false;
    return number;
}

std::string to_decimal(const EntryNumber& n)
{
    return (n.negative ? "-" : "") + n.digits;
}

Limited limit_number(const EntryNumber& n, int max)
{
    if (!n.negative && greater_than(n.digits, std::to_string(max)))
        return {max, true};
    if (n.negative)
        return {0, true};
    return {std::stoi(n.digits), false};
}

}  // namespace protocol
