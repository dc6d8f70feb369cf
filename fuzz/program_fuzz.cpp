// Any text as a workout program: either a timeline that keeps every rule of
// the format, or faults that each name the file and a line.

#include "workout/program.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const workout::Program program = workout::parse_program(text, "f");
        long start = 0;
        if (program.steps.empty() || program.total_seconds > workout::longest_program_seconds)
            std::abort();
        for (const workout::Step& step : program.steps) {
            if (step.start_seconds != start || step.duration_seconds < workout::shortest_step_seconds
                || step.speed < 0 || step.speed > 20 || step.angle < 0 || step.angle > 65)
                std::abort();
            start += step.duration_seconds;
        }
        if (start != program.total_seconds || workout::clock_text(start).empty())
            std::abort();
    } catch (const workout::ProgramError& faults) {
        if (faults.messages().empty())
            std::abort();
        for (const std::string& message : faults.messages())
            if (!message.starts_with("f:"))
                std::abort();
    }
    return 0;
}
