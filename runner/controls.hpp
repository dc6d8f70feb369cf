#pragma once

// What people press during a run of a program, from any thread: the window's
// buttons and its close. Every press is an event in one queue, which the
// runner reads before every frame it sends and during every wait. Stop,
// Pause and a close also cut the wait or read under way short at once (a
// frame being written is finished first), since each sends Stop; Next step
// cuts a sample short, never a set-point's exchange; the others wait for the
// exchange under way and wake the runner's sleep. Harder and Easier coalesce
// into one net count.

#include <deque>
#include <mutex>
#include <optional>

namespace runner {

enum class Press { stop, pause, resume, next_step, harder, easier, close };

class Controls {
public:
    void press(Press press);

    // The runner's side: the oldest press other than Harder and Easier not yet taken.
    std::optional<Press> take();
    // The net of Harder (+1) and Easier (-1) presses not yet taken.
    int take_intensity();
    // What is left of a run that has ended is forgotten; called once a run is over.
    void clear();

private:
    std::mutex mutex_;
    std::deque<Press> pressed_;
    int intensity_ = 0;
};

}  // namespace runner
