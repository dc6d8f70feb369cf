#pragma once

// The disk's work of a run (the journal, the record's rows, the summary) on
// a thread of its own, so that the thread that runs the line never waits on
// a file: a disk that stalls (a dying SD card, a network mount that stops
// answering) or fails holds up this thread alone, and every frame still goes
// out on time.
//
// Work is handed over through a bounded queue whose lock is held only to
// push and pop, never across the work. When the queue is full (a disk
// stalled for minutes), new work is dropped and counted, and the count is
// said once the disk takes work again. A piece of work that runs longer than
// `stall_said_after` is said while it runs (at the next hand-over), and its
// end is said too, with how long the disk held it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace serial_link {

class BackgroundWriter {
public:
    // Says what the disk did: called on the writer's thread, or on the
    // caller of post (a stall, seen at a hand-over), so it must be safe from
    // both. `what` names what is written, in those lines ("the journal and
    // the record").
    using Say = std::function<void(const std::string& line)>;

    static constexpr std::size_t default_capacity = 4096;
    static constexpr std::chrono::milliseconds stall_said_after{1000};

    BackgroundWriter(std::string what, Say say, std::size_t capacity = default_capacity);
    // Waits for what was handed over, without a bound: the process must not
    // end with its last lines unwritten.
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // Hands work over; false when the queue is full and it was dropped.
    bool post(std::function<void()> work);
    // Hands over work that must run whatever the queue holds (closing a
    // file, a run's summary): never dropped.
    void post_always(std::function<void()> work);

    // Waits until everything handed over so far has run, for `at_most`; true
    // once it has. Without a bound (milliseconds::max()), a wait longer than
    // `stall_said_after` is said.
    bool wait_until_written(std::chrono::milliseconds at_most);

    // Pieces of work dropped so far.
    std::size_t dropped() const;

private:
    using Clock = std::chrono::steady_clock;
    void push(std::function<void()> work);
    void say_a_stall();
    void run_queue();

    const std::string what_;
    const Say say_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    bool busy_ = false;
    Clock::time_point busy_since_{};
    bool stall_said_ = false;
    std::size_t dropped_ = 0;
    std::size_t dropped_unsaid_ = 0;
    bool ending_ = false;
    std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace serial_link
