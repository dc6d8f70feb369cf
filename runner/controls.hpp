#pragma once

// What people press during a run of a program, from any thread: the window's
// buttons. Each press reaches the runner through the link's waits: Stop,
// Pause, Resume and Next step interrupt the wait or read under way at once
// (a frame being written is finished first); Harder and Easier wait for the
// exchange under way and wake the runner's sleep.

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

namespace runner {

enum class Press { stop, pause, resume, next_step, harder, easier };

class Controls {
public:
    void press(Press press);

    // The runner's side: the oldest interrupting press not yet taken.
    std::optional<Press> take();
    // The net of Harder (+1) and Easier (-1) presses not yet taken.
    int take_intensity();
    // Everything still queued is forgotten: a new run starts clean.
    void clear();

private:
    std::mutex mutex_;
    std::deque<Press> pressed_;
    std::atomic<int> intensity_{0};
};

}  // namespace runner
