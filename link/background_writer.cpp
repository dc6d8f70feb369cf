#include "link/background_writer.hpp"

#include "protocol/thread_aside.hpp"

#include <cstdio>
#include <exception>
#include <utility>

namespace serial_link {

namespace {

std::string seconds_text(std::chrono::steady_clock::duration took)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(took).count());
    return text;
}

}  // namespace

BackgroundWriter::BackgroundWriter(std::string what, Say say, std::size_t capacity)
    : what_(std::move(what)), say_(std::move(say)), capacity_(capacity),
      thread_(protocol::thread_aside([this] { run_queue(); }))
{
}

BackgroundWriter::~BackgroundWriter()
{
    wait_until_written(std::chrono::milliseconds::max());
    {
        const std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool BackgroundWriter::post(std::function<void()> work)
{
    say_a_stall();
    {
        const std::lock_guard lock(mutex_);
        if (queue_.size() >= capacity_) {
            ++dropped_;
            ++dropped_unsaid_;
            return false;
        }
        queue_.push_back(std::move(work));
    }
    changed_.notify_all();
    return true;
}

void BackgroundWriter::post_always(std::function<void()> work)
{
    say_a_stall();
    push(std::move(work));
}

void BackgroundWriter::push(std::function<void()> work)
{
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    changed_.notify_all();
}

bool BackgroundWriter::wait_until_written(std::chrono::milliseconds at_most)
{
    std::unique_lock lock(mutex_);
    auto written = [this] { return queue_.empty() && !busy_; };
    if (at_most != std::chrono::milliseconds::max())
        return changed_.wait_for(lock, at_most, written);
    // A wait for a stalled disk is said, as a hand-over would say it.
    if (!changed_.wait_for(lock, stall_said_after, written)) {
        lock.unlock();
        say_a_stall();
        lock.lock();
        changed_.wait(lock, written);
    }
    return true;
}

std::size_t BackgroundWriter::dropped() const
{
    const std::lock_guard lock(mutex_);
    return dropped_;
}

// A stall is said once, while it lasts; its end is said by the writer.
void BackgroundWriter::say_a_stall()
{
    std::string line;
    {
        const std::lock_guard lock(mutex_);
        if (!busy_ || stall_said_)
            return;
        const Clock::duration held = Clock::now() - busy_since_;
        if (held < stall_said_after)
            return;
        stall_said_ = true;
        line = what_ + ": the disk has taken nothing for " + seconds_text(held) + "; the run goes on, and what "
            + "waits is written once the disk answers";
    }
    say_(line);
}

void BackgroundWriter::run_queue()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return ending_ || !queue_.empty(); });
        if (queue_.empty())
            return;
        std::function<void()> work = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        busy_since_ = Clock::now();
        lock.unlock();
        std::string failure;
        try {
            work();
        } catch (const std::exception& failed) {
            failure = what_ + ": " + failed.what();
        }
        lock.lock();
        std::string late;
        if (stall_said_)
            late = what_ + ": the disk answered again after " + seconds_text(Clock::now() - busy_since_);
        std::string dropped;
        if (dropped_unsaid_ > 0)
            dropped = what_ + ": " + std::to_string(dropped_unsaid_)
                + " writes were dropped while the disk did not answer (the queue was full)";
        stall_said_ = false;
        dropped_unsaid_ = 0;
        lock.unlock();
        // Said before the work counts as done: a wait for it covers its lines.
        for (const std::string& line : {failure, late, dropped})
            if (!line.empty())
                say_(line);
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace serial_link
