#include "fit/fit_file.hpp"

#include "fit/encoder.hpp"
#include "fit/utf8_path.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace fit {

void write_fit(const Activity& activity, const std::string& path)
{
    const std::vector<std::uint8_t> bytes = encode(activity);
    const std::filesystem::path target = path_of(path);
    std::filesystem::path beside = target;
    beside += ".part";
    auto failed = [&](const std::string& why) {
        std::error_code ignored;
        std::filesystem::remove(beside, ignored);
        return std::runtime_error("cannot write the FIT file " + path + ": " + why);
    };
    errno = 0;
    std::ofstream file(beside, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file)
        throw failed(errno ? std::strerror(errno) : "the write failed");
    std::error_code renamed;
    std::filesystem::rename(beside, target, renamed);
    if (renamed)
        throw failed(renamed.message());
}

}  // namespace fit
