/*
 * Plays the device at the far end of a serial line: it holds the master of a pseudo-terminal,
 * reads the frames a program writes to the slave and writes replies back. answer, answer_each and
 * serve do this on threads of their own, each counted in users_ through a Use. hang_up writes one
 * byte into a pipe that those threads poll beside the master; nobody reads it, so it stays
 * readable and wakes them all. Only when the count is back at zero is the master closed.
 */
#include "support/pty_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>

// Taken on the thread that starts one of the peer's threads, left by that
// thread when it is done: hang_up waits for every one to be left.
class PtyPeer::Use {
public:
    // Counted before the thread runs, so a hang_up right after answer returns already waits for
    // it.
    explicit Use(PtyPeer& peer) : peer_(&peer)
    {
        const std::lock_guard lock(peer.users_mutex_);
        ++peer.users_;
    }
    // The source is left without a peer, so however often the lambda is moved on its way into the
    // thread, the count drops once.
    Use(Use&& other) noexcept : peer_(std::exchange(other.peer_, nullptr)) {}
    Use& operator=(Use&&) = delete;
    ~Use() { leave(); }

    // Does nothing the second time: the scope guard calls it at the end of the thread's work, the
    // destructor again later.
    void leave()
    {
        if (!peer_)
            return;
        {
            const std::lock_guard lock(peer_->users_mutex_);
            --peer_->users_;
        }
        peer_->no_users_.notify_all();
        peer_ = nullptr;
    }

private:
    PtyPeer* peer_;
};

PtyPeer::PtyPeer()
{
    if (::pipe(hang_up_pipe_) != 0)
        throw std::runtime_error("pipe failed: " + std::string(strerror(errno)));
    char name[256];
    termios raw{};
    cfmakeraw(&raw);
    // Raw mode passes bytes unchanged, with no echo and no newline translation. The slave stays
    // open here too, so the master does not see a hang-up each time the program closes its port.
    if (openpty(&master_, &slave_, name, &raw, nullptr) != 0)
        throw std::runtime_error("openpty failed: " + std::string(strerror(errno)));
    // A program the test starts must not inherit the master: its copy would
    // keep the line up after hang_up.
    for (int fd : {master_, slave_, hang_up_pipe_[0], hang_up_pipe_[1]})
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    path_ = QString::fromLocal8Bit(name);
}

PtyPeer::~PtyPeer()
{
    hang_up();
    for (int fd : {slave_, hang_up_pipe_[0], hang_up_pipe_[1]})
        if (fd >= 0)
            ::close(fd);
}

bool PtyPeer::readable(int timeout_ms)
{
    pollfd fds[] = {{master_, POLLIN, 0}, {hang_up_pipe_[0], POLLIN, 0}};
    // A hang-up wins over bytes still waiting; a timeout, a failed poll or a line error without
    // data gives false as well.
    return ::poll(fds, 2, timeout_ms) > 0 && !(fds[1].revents & POLLIN) && (fds[0].revents & POLLIN);
}

void PtyPeer::write(std::span<const std::uint8_t> bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // The master may take only part of the bytes; the loop goes on from done, and tries again
        // after a signal.
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR)
            throw std::runtime_error("writing to the pty master failed: " + std::string(strerror(errno)));
        if (n > 0)
            done += static_cast<std::size_t>(n);
    }
}

std::vector<std::uint8_t> PtyPeer::received(std::chrono::milliseconds quiet)
{
    std::vector<std::uint8_t> bytes;
    pollfd fd{master_, POLLIN, 0};
    // The wait begins anew after each chunk: with quiet at 50 ms it returns 50 ms after the last
    // bytes, however long they kept coming.
    while (poll(&fd, 1, static_cast<int>(quiet.count())) > 0 && (fd.revents & POLLIN)) {
        std::uint8_t chunk[4096];
        const ssize_t n = ::read(master_, chunk, sizeof chunk);
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

std::vector<std::uint8_t> PtyPeer::next_frame(std::size_t frame_bytes)
{
    std::vector<std::uint8_t> frame;
    // One byte at a time, so the start of a following frame stays in the line for the next call.
    // The five seconds count for each byte; a short result means that they ran out, the read
    // failed or the peer hung up.
    while (frame.size() < frame_bytes && readable(5000)) {
        std::uint8_t byte;
        if (::read(master_, &byte, 1) != 1)
            break;
        frame.push_back(byte);
    }
    return frame;
}

std::future<std::vector<std::uint8_t>> PtyPeer::answer(std::size_t frame_bytes, std::vector<std::uint8_t> reply)
{
    return std::async(std::launch::async, [this, use = Use(*this), frame_bytes, reply = std::move(reply)]() mutable {
        // The captured Use can live as long as the caller's future, so it is left here, when the
        // work ends, or hang_up would wait for the future to go.
        const auto left = qScopeGuard([&use] { use.leave(); });
        std::vector<std::uint8_t> frame = next_frame(frame_bytes);
        if (frame.size() == frame_bytes)
            write(reply);
        return frame;
    });
}

std::future<std::vector<std::vector<std::uint8_t>>> PtyPeer::answer_each(std::vector<Exchange> exchanges)
{
    return std::async(std::launch::async, [this, use = Use(*this), exchanges = std::move(exchanges)]() mutable {
        const auto left = qScopeGuard([&use] { use.leave(); });
        std::vector<std::vector<std::uint8_t>> frames;
        for (const Exchange& exchange : exchanges) {
            frames.push_back(next_frame(exchange.frame_bytes));
            // The incomplete frame is still returned, as the last one; the exchanges after it are
            // dropped.
            if (frames.back().size() != exchange.frame_bytes)
                break;
            write(exchange.reply);
        }
        return frames;
    });
}

std::future<std::vector<PtyPeer::Heard>> PtyPeer::serve(
    std::function<bool(const std::vector<std::uint8_t>&)> unanswered, std::chrono::milliseconds quiet,
    std::chrono::milliseconds after_stop)
{
    return std::async(std::launch::async, [this, use = Use(*this), unanswered = std::move(unanswered), quiet, after_stop]() mutable {
        const auto left = qScopeGuard([&use] { use.leave(); });
        using Clock = std::chrono::steady_clock;
        std::vector<Heard> heard;
        std::deque<std::pair<Clock::time_point, std::vector<std::uint8_t>>> delayed;  // replies not yet due
        bool stopped = false;
        pollfd fds[] = {{master_, POLLIN, 0}, {hang_up_pipe_[0], POLLIN, 0}};
        for (;;) {
            const auto silence = stopped ? after_stop : quiet;
            auto wait = silence;
            // Wakes early for a reply that falls due: with quiet at 200 ms and a reply due in 30
            // ms it polls for 30 ms.
            if (!delayed.empty())
                wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                          std::max(delayed.front().first - Clock::now(), Clock::duration::zero())));
            const int ready = ::poll(fds, 2, static_cast<int>(wait.count()));
            // Replies leave in the order they were queued: one due in 20 ms behind one due in 100
            // ms waits for it.
            while (!delayed.empty() && delayed.front().first <= Clock::now()) {
                write(delayed.front().second);
                delayed.pop_front();
            }
            // Ends only after a full silence with no reply outstanding; a poll cut short for a
            // delayed reply does not count as silence.
            if (ready == 0 && wait == silence && delayed.empty())
                break;
            if (ready < 0 && errno != EINTR)
                break;
            if (ready <= 0)
                continue;
            if ((fds[1].revents & POLLIN) || !(fds[0].revents & POLLIN))
                break;
            std::uint8_t first;
            if (::read(master_, &first, 1) != 1)
                break;
            const auto at = Clock::now();
            // The first byte decides the length; for any other value the frame is that byte alone,
            // and next_frame(0) returns at once.
            const std::size_t size = first == 0xA0 ? 5 : first == 0xC2 ? 4 : first == 0xC0 ? 3 : 1;
            std::vector<std::uint8_t> frame{first};
            const std::vector<std::uint8_t> rest = next_frame(size - 1);
            frame.insert(frame.end(), rest.begin(), rest.end());
            heard.push_back({at, frame});
            ++frames_heard;
            // Still recorded and counted, but the rest of the loop is skipped, so an unanswered
            // stop frame does not switch to after_stop.
            if (unanswered && unanswered(frame))
                continue;
            // An echo of the frame unless a case below replaces it; reply_instead has the last
            // word when it returns a value.
            std::vector<std::uint8_t> reply = frame;
            if (first == 0xC2 && frame.size() == 4) {
                // Code, 01, the reading, two bytes standing for a checksum.
                reply = {0xC2, frame[1], 0x01, frame[1] == 0x07 ? speed_byte : length_byte, 0x00, 0x00};
            } else if (first == 0xC0) {
                reply = {0x01};
            }
            if (reply_instead)
                if (std::optional<std::vector<std::uint8_t>> instead = reply_instead(frame))
                    reply = std::move(*instead);
            const auto delay = reply_delay ? reply_delay(frame) : std::chrono::milliseconds(0);
            if (delay.count() > 0)
                delayed.emplace_back(Clock::now() + delay, std::move(reply));
            else
                write(reply);
            // From here on after_stop is the silence that ends the loop; frames that come before
            // it are served as usual.
            if (frame.size() == 5 && frame[0] == 0xA0 && frame[1] == 0x00) {
                stopped = true;
                ++stops_heard;
            }
        }
        return heard;
    });
}

void PtyPeer::hang_up()
{
    // Already hung up, as when the destructor follows an explicit call.
    if (master_ < 0)
        return;
    const char byte = 1;
    if (::write(hang_up_pipe_[1], &byte, 1) != 1)
        throw std::runtime_error("cannot tell the peer's threads to hang up: " + std::string(strerror(errno)));
    std::unique_lock lock(users_mutex_);
    // Closing earlier would pull the descriptor from under a thread still polling it, and its
    // number could be given to another file.
    no_users_.wait(lock, [this] { return users_ == 0; });
    ::close(master_);
    master_ = -1;
}
