#pragma once

// Paths as UTF-8 text, which is how the programs hand them over: a
// std::string taken as a path is read in the system's code page on Windows.

#include <filesystem>
#include <string>

namespace fit {

inline std::filesystem::path path_of(const std::string& utf8)
{
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string text_of(const std::filesystem::path& path)
{
    const std::u8string utf8 = path.u8string();
    return std::string(utf8.begin(), utf8.end());
}

}  // namespace fit
