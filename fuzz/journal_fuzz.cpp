// Any bytes after a journal's header: markers, set-points and steps, each
// step ending no earlier than it begins.

#include "plot/journal_events.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const plot::JournalEvents events
        = plot::journal_events(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const plot::StepBand& step : events.steps)
        if (step.to_ms < step.from_ms)
            std::abort();
    for (const plot::SetPoint& set : events.set_points)
        if (set.speed < 0 || set.speed > 255)
            std::abort();
    return 0;
}
