#pragma once

// A workout program as a trainer writes it, one step a line:
//   # ARC endurance
//   3:00   speed 6  angle 10   warm-up
//   repeat 4
//     1:00 speed 14 angle 25   push
//     1:00 speed 6             rest
//   end
// read into the timeline the machine runs, every repeat expanded. Plain C++:
// tovrane-ctl runs it, tovrane-plot names its steps.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace workout {

inline constexpr long shortest_step_seconds = 5;
inline constexpr long longest_program_seconds = 24L * 60 * 60;
inline constexpr long most_repeats = 1000;
inline constexpr std::size_t most_nesting = 100;  // repeat blocks within each other

struct Step {
    int line = 0;              // where the step stands in the file
    long start_seconds = 0;    // from the program's start
    long duration_seconds = 0;
    int speed = 0;             // in force during the step
    int angle = 0;
    bool names_speed = false;  // what the step's own line sets; the rest is kept
    bool names_angle = false;
    std::string label;
    int round = 0;   // inside a repeat: which of its rounds this is, from 1; 0 outside
    int rounds = 0;  // and how many the innermost repeat has
};

// The label as a person follows a run: "push, round 2 of 4" inside a repeat.
std::string step_title(const Step& step);

struct Program {
    std::vector<Step> steps;
    long total_seconds = 0;
    double distance_m = 0;  // distance_of(steps)
};

// Step k (from 0) as a person follows a run: "step 2 of 5  push, round 2 of 4".
std::string step_heading(const Program& program, std::size_t k);

// Step k (from 0) in a diagnostic: "step 2 (push)".
std::string step_name(const Program& program, std::size_t k);

// Speed in m/min times minutes, summed over the steps.
double distance_of(const std::vector<Step>& steps);

// Every fault of a program file, one message a fault: "FILE:LINE: what is
// wrong", or "FILE: ..." for a file that cannot be read or holds no step.
class ProgramError : public std::runtime_error {
public:
    explicit ProgramError(std::vector<std::string> messages);
    const std::vector<std::string>& messages() const { return messages_; }

private:
    std::vector<std::string> messages_;
};

// The text of a program file; `file` names it in the messages.
Program parse_program(std::string_view text, const std::string& file);

// Reads and parses the file at `path`.
Program read_program(const std::string& path);

// "0:03:00": hours, minutes, seconds.
std::string clock_text(long seconds);

// The distance as the timeline prints it: "172.5".
std::string distance_text(double metres);

// How a step's start is named in a journal's action column, "step 3 push",
// and read back.
std::string step_action(std::size_t number, std::string_view label);
struct StepMark {
    std::size_t number = 0;
    std::string label;
};
std::optional<StepMark> read_step_action(std::string_view action);

}  // namespace workout
