#pragma once

// A thread of its own and the work handed to it, one job after another, in
// the order given. The handoff is a std::mutex and a condition variable, so
// that what a job captures is seen by the thread whole (and ThreadSanitizer
// sees the handoff, which it cannot through Qt's event queue in a Qt not
// built for it).
//
// A job that waits on a server must not hold a window or a program past its
// end: finish() waits a bounded time, and leave() lets the thread end by
// itself, with what its jobs own.

#include <chrono>
#include <functional>
#include <memory>

namespace history {

class WorkQueue {
public:
    WorkQueue();
    ~WorkQueue();  // waits as long as the jobs take, unless left

    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    void post(std::function<void()> job);

    // No more jobs taken; those queued run, then the thread ends. True when it
    // ended within `wait`.
    bool finish(std::chrono::milliseconds wait);
    void finish();  // as long as the jobs take

    // The thread let go to end alone: what its jobs use, they must own.
    void leave();

    // The jobs not yet started, dropped: for a program that is ending.
    void drop_queued();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace history
