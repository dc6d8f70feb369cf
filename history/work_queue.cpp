/*
 * Runs posted jobs one at a time on a single thread, which sleeps until there is a job or the
 * queue is finishing. Setting finishing refuses new jobs, and the thread sets ended once none are
 * left. The state is held jointly by the object and the thread, so it outlives the object when the
 * thread is detached.
 */
#include "history/work_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace history {

struct WorkQueue::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    bool finishing = false;
    bool ended = false;
    std::thread thread;
};

WorkQueue::WorkQueue() : state_(std::make_shared<State>())
{
    // Captures the shared state and not this, which may be gone after leave().
    state_->thread = std::thread([state = state_] {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(state->mutex);
                state->changed.wait(lock, [&] { return state->finishing || !state->jobs.empty(); });
                // Emptiness decides the end, not finishing, so jobs already queued still run.
                if (state->jobs.empty()) {
                    state->ended = true;
                    state->changed.notify_all();
                    return;
                }
                job = std::move(state->jobs.front());
                state->jobs.pop_front();
            }
            // Run without the lock, so that a job may itself post and other threads are not held
            // up by it.
            job();
        }
    });
}

WorkQueue::~WorkQueue()
{
    // Does not wait if the thread was already joined or detached.
    finish();
}

void WorkQueue::finish()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->finishing = true;
    }
    state_->changed.notify_all();
    if (state_->thread.joinable())
        state_->thread.join();
}

void WorkQueue::post(std::function<void()> job)
{
    {
        std::lock_guard lock(state_->mutex);
        if (state_->finishing)
            return;
        state_->jobs.push_back(std::move(job));
    }
    state_->changed.notify_all();
}

void WorkQueue::drop_queued()
{
    std::lock_guard lock(state_->mutex);
    state_->jobs.clear();
}

bool WorkQueue::finish(std::chrono::milliseconds wait)
{
    std::unique_lock lock(state_->mutex);
    state_->finishing = true;
    state_->changed.notify_all();
    // On false the thread is still running and joinable, so the caller can wait again or call
    // leave().
    if (!state_->changed.wait_for(lock, wait, [&] { return state_->ended; }))
        return false;
    lock.unlock();
    if (state_->thread.joinable())
        state_->thread.join();
    return true;
}

// Jobs still queued are run by the detached thread unless drop_queued() came first.
void WorkQueue::leave()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->finishing = true;
    }
    state_->changed.notify_all();
    if (state_->thread.joinable())
        state_->thread.detach();
}

}  // namespace history
