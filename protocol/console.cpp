#include "protocol/console.hpp"

#include <iostream>

namespace protocol {

void print_line(std::string_view line)
{
    std::cout << line << std::endl;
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
