#include "window/console.hpp"

#include <iostream>

namespace panel {

void print_line(std::string_view line)
{
    std::cout << line << std::endl;
}

void print_diagnostic(std::string_view line)
{
    std::cerr << line << std::endl;
}

}  // namespace panel
