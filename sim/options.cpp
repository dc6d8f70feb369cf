/*
 * Turns the simulator's argument list into an Options value and holds the text that --help prints.
 * parse_options walks the arguments once from left to right, fetching an option's value when its
 * branch asks for one, and count_of checks the numbers. A refusal leaves as std::invalid_argument
 * naming the option, so the caller never gets a half-filled result. The usage text is written by
 * hand beside the parser and has to change with it.
 */
#include "sim/options.hpp"

#include <charconv>
#include <stdexcept>
#include <string_view>

namespace sim {

const char* const usage =
    "Usage: tovrane-sim [options]\n"
    "A simulated Tovrane climbing-machine controller on a pseudo-terminal: it prints\n"
    "the device to type into the panel's port field and answers every frame as the\n"
    "controller does, at the line's own pace.\n"
    "\n"
    "Options:\n"
    "  --link PATH          also make a symbolic link PATH to the device\n"
    "  --baud RATE          pace replies at RATE baud, 10 bit times a byte (default 9600)\n"
    "  --no-pacing          write each reply at once instead\n"
    "  --chunk-ms MS        hand bytes over in groups every MS ms, as a USB adapter does\n"
    "  --silent             never answer\n"
    "  --delay MS           wait MS ms before each reply\n"
    "  --flood N            send N more bytes after each reply\n"
    "  --short              cut every reply to its first 3 bytes\n"
    "  --hangup-after N     hang up the line after N frames\n"
    "  -h, --help           show this help and exit\n"
    "  -v, --version        show the version and exit\n";

namespace {

// The whole text must be a number: std::from_chars stops at the first other character, so "12ms"
// ends at the m and is refused, as are "", "+5" and a value too big for int. "-5" parses but falls
// below least.
int count_of(std::string_view option, const char* text, int least = 0)
{
    int value = 0;
    const std::string_view digits(text);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size() || value < least)
        throw std::invalid_argument(std::string(option) + " takes a whole number of " + std::to_string(least)
                                    + " or more");
    return value;
}

}  // namespace

Options parse_options(int argc, char* argv[])
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option(argv[i]);
        // Moves i past the value, so the loop does not read it as an option. Whatever follows is
        // taken: "--link --silent" names a link "--silent".
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                throw std::invalid_argument(std::string(option) + " needs a value");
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
        else if (option == "--baud")
            options.baud = count_of(option, value(), 1);
        else if (option == "--no-pacing")
            options.paced = false;
        else if (option == "--chunk-ms")
            options.chunk_ms = count_of(option, value(), 1);
        else if (option == "-h" || option == "--help")
            options.help = true;
        else if (option == "-v" || option == "--version")
            options.version = true;
        else
            throw std::invalid_argument("unknown option " + std::string(option));
    }
    // Reached only when every argument was understood; --help does not end the walk early, and a
    // repeated option keeps its last value.
    return options;
}

}  // namespace sim
