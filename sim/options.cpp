#include "sim/options.hpp"

#include <charconv>
#include <stdexcept>
#include <string_view>

namespace sim {

namespace {

const char* const usage =
    "usage: tovrane-sim [--link PATH] [--silent] [--delay MS] [--flood N] [--short] [--hangup-after N]";

int count_of(std::string_view option, const char* text)
{
    int value = 0;
    const std::string_view digits(text);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size() || value < 0)
        throw std::invalid_argument(std::string(option) + " takes a whole number of 0 or more\n" + usage);
    return value;
}

}  // namespace

Options parse_options(int argc, char* argv[])
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option(argv[i]);
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                throw std::invalid_argument(std::string(option) + " needs a value\n" + usage);
            return argv[++i];
        };
        if (option == "--link")
            options.link = value();
        else if (option == "--silent")
            options.silent = true;
        else if (option == "--delay")
            options.delay_ms = count_of(option, value());
        else if (option == "--flood")
            options.flood = count_of(option, value());
        else if (option == "--short")
            options.short_replies = true;
        else if (option == "--hangup-after")
            options.hangup_after = count_of(option, value());
        else
            throw std::invalid_argument("unknown option " + std::string(option) + "\n" + usage);
    }
    return options;
}

}  // namespace sim
