#include "protocol/console.hpp"

#include <iostream>

namespace protocol {

namespace {

OutputClosed output_closed = nullptr;

void check_output()
{
    if (std::cout)
        return;
    std::cout.clear();
    if (output_closed)
        output_closed();
}

}  // namespace

void print_line(std::string_view line)
{
    std::cout << line << std::endl;
    check_output();
}

void print_text(std::string_view text)
{
    std::cout << text << std::flush;
    check_output();
}

void on_output_closed(OutputClosed handler)
{
    output_closed = handler;
}

void print_diagnostic(std::string_view line)
{
    std::cerr << line << std::endl;
}

}  // namespace protocol

namespace protocol {

int usage_error(std::string_view program, std::string_view why)
{
    std::cerr << program << ": " << why << "\nTry '" << program << " --help'." << std::endl;
    return 2;
}

}  // namespace protocol
