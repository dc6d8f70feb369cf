#pragma once

// The far end of a pseudo-terminal pair: the code under test opens the slave
// path exactly as an operator would type it, the test reads and writes the master.

#include <QString>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

class PtyPeer {
public:
    PtyPeer();
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    QString slave_path() const { return path_; }

    void write(std::span<const std::uint8_t> bytes);

    // What the panel has put on the line: everything that arrives until the
    // line stays quiet for `quiet`.
    std::vector<std::uint8_t> received(std::chrono::milliseconds quiet = std::chrono::milliseconds(50));

    // Answers like a controller: waits (in a thread of its own, since the
    // panel's exchange blocks) for the next frame of `frame_bytes` bytes, then
    // writes `reply`. The future holds the frame as it arrived.
    std::future<std::vector<std::uint8_t>> answer(std::size_t frame_bytes, std::vector<std::uint8_t> reply);

    // The same for a run of exchanges, each answered once its frame is in;
    // the future holds the frames as they arrived. It stops at the first
    // frame that does not come within five seconds.
    struct Exchange {
        std::size_t frame_bytes;
        std::vector<std::uint8_t> reply;
    };
    std::future<std::vector<std::vector<std::uint8_t>>> answer_each(std::vector<Exchange> exchanges);

    // Plays the controller for a whole run: answers every frame as it does
    // (a command echoed, a reading with `speed_byte` or `length_byte`,
    // Monitor all with one byte), except those `unanswered` picks, and notes
    // when each frame's first byte came. Ends once a Stop has been answered
    // and the line has been quiet for half a second, or after `quiet` of silence.
    struct Heard {
        std::chrono::steady_clock::time_point at;
        std::vector<std::uint8_t> frame;
    };
    // `after_stop` is how long the line must be quiet after a Stop: longer
    // where a run goes on after one (a pause).
    std::future<std::vector<Heard>> serve(std::function<bool(const std::vector<std::uint8_t>&)> unanswered = {},
                                          std::chrono::milliseconds quiet = std::chrono::milliseconds(10000),
                                          std::chrono::milliseconds after_stop = std::chrono::milliseconds(500));

    // How many frames serve has heard so far, for a test that acts on the
    // line's progress while it serves.
    std::atomic<std::size_t> frames_heard{0};
    std::atomic<std::size_t> stops_heard{0};

    // How long serve waits before it answers a frame, a slow controller's
    // time (at once when unset); it goes on hearing frames meanwhile.
    std::function<std::chrono::milliseconds(const std::vector<std::uint8_t>& frame)> reply_delay;

    // What serve answers a frame with in place of its usual reply, where
    // this returns bytes: a controller that garbles or misplaces a reply.
    std::function<std::optional<std::vector<std::uint8_t>>(const std::vector<std::uint8_t>& frame)> reply_instead;

    // Closes the master side, as a pulled USB adapter would. The peer's
    // threads (answer, serve) are told first and their futures end with what
    // they had; the descriptor is closed once none of them uses it, so it can
    // neither be cut under a read nor be another peer's by then.
    void hang_up();

    // The reading bytes serve answers with: 12.0 m/min, 0.7 m.
    std::uint8_t speed_byte = 41;
    std::uint8_t length_byte = 9;

private:
    std::vector<std::uint8_t> next_frame(std::size_t frame_bytes);
    // Whether the master has input within `timeout_ms`; false once hung up.
    bool readable(int timeout_ms);
    // Held by each of the peer's threads while it uses the master.
    class Use;

    std::mutex users_mutex_;
    std::condition_variable no_users_;
    int users_ = 0;
    int hang_up_pipe_[2] = {-1, -1};  // readable once hang_up began
    int master_ = -1;
    int slave_ = -1;  // held open so the master never reads EIO before the panel connects
    QString path_;
};

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::span<const std::uint8_t> frame)
{
    return Bytes(frame.begin(), frame.end());
}
