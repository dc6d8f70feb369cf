// Any bytes after a record's header: every line is a row or a skipped one,
// and the series stay in step with each other, each stretch in time order.

#include "plot/record.hpp"
#include "plot_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The parser itself, on a record opened once: no file to write each time.
    static const plot::Record empty(as_file("time,speed_m_min,length_m\n", nullptr, 0));
    plot::Record record = empty;
    record.take(std::string_view(reinterpret_cast<const char*>(data), size));
    if (record.rows() < 0 || record.skipped() < 0 || !(record.climbed() == record.climbed()))
        std::abort();
    // Every row is a sample of one stretch, and the binary searches need each stretch in time order.
    std::size_t samples = 0;
    for (const plot::Record::Stretch& stretch : record.stretches()) {
        if (stretch.speed.size() != stretch.length.size())
            std::abort();
        for (std::size_t i = 1; i < stretch.speed.size(); ++i)
            if (stretch.speed.time(i) < stretch.speed.time(i - 1))
                std::abort();
        samples += stretch.speed.size();
    }
    if (samples < static_cast<std::size_t>(record.rows()))
        std::abort();
    return 0;
}
