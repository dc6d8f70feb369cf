// Any bytes after a record's header: every line is a row or a skipped one,
// and the series stay in step with each other.

#include "plot/record.hpp"
#include "plot_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The parser itself, on a record opened once: no file to write each time.
    static const plot::Record empty(as_file("time,speed_m_min,length_m\n", nullptr, 0));
    plot::Record record = empty;
    record.take(std::string_view(reinterpret_cast<const char*>(data), size));
    if (record.speed().size() != record.length().size() || record.rows() < 0 || record.skipped() < 0
        || record.speed().size() < static_cast<std::size_t>(record.rows()) || !(record.climbed() == record.climbed()))
        std::abort();
    return 0;
}
