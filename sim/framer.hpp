#pragma once

// Gathers the panel's bytes, which come one at a time, into frames: the first
// byte tells the length (A0: 5, C0: 3, C2: 4) and the last two are the
// checksum. A bad checksum or a stray byte costs one byte, and the search for
// the next frame starts again right after it.

#include "protocol/protocol.hpp"

#include <functional>
#include <string>

namespace sim {

class Framer {
public:
    using FrameHandler = std::function<void(const protocol::Frame&)>;
    using DropHandler = std::function<void(const protocol::Frame& dropped, const std::string& why)>;

    Framer(FrameHandler on_frame, DropHandler on_drop);

    void feed(protocol::Byte byte);

    // A frame left unfinished (the line went quiet) cannot be completed by
    // the panel's next frame; its first byte is dropped.
    void expire();

    bool pending() const { return !buffer_.empty(); }

private:
    void scan();

    protocol::Frame buffer_;
    FrameHandler on_frame_;
    DropHandler on_drop_;
};

}  // namespace sim
