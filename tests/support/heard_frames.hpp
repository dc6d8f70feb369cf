#pragma once

// What a pseudo-terminal peer heard during a run, sorted and timed.

#include "support/pty_peer.hpp"
#include "protocol/protocol.hpp"

#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <vector>

inline bool is_reading(const Bytes& frame)
{
    return !frame.empty() && frame[0] == 0xC2;
}

inline bool is_stop(const Bytes& frame)
{
    return frame == bytes_of(protocol::stop_frame);
}

// The commands among the frames heard: all but the readings.
inline std::vector<PtyPeer::Heard> commands_of(const std::vector<PtyPeer::Heard>& heard)
{
    std::vector<PtyPeer::Heard> commands;
    std::copy_if(heard.begin(), heard.end(), std::back_inserter(commands),
                 [](const PtyPeer::Heard& h) { return !is_reading(h.frame); });
    return commands;
}

inline std::vector<Bytes> frames_of(const std::vector<PtyPeer::Heard>& heard)
{
    std::vector<Bytes> frames;
    for (const PtyPeer::Heard& h : heard)
        frames.push_back(h.frame);
    return frames;
}

inline qint64 ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}
