#pragma once

// The simulated machine: what it obeys and what it answers.

#include "protocol/protocol.hpp"

#include <string>

namespace sim {

struct Machine {
    bool remote = false;
    bool running = false;
    int speed = 0;   // m/min, 0..20
    int angle = 0;   // 0..65
    double length_m = 0.0;
};

struct Outcome {
    protocol::Frame reply;  // empty: no answer
    std::string meaning;    // for the log
};

// Climbing goes on between frames: the length grows at the set speed.
void advance(Machine& machine, double seconds);

// A frame whose checksum is already checked.
Outcome handle_frame(Machine& machine, const protocol::Frame& frame);

// Pulse period in hundredths of a second, as the speed request reports it;
// 250 means no pulses (stopped, or speed 0).
protocol::Byte pulse_period(const Machine& machine);

// Pulses counted so far, modulo 256.
protocol::Byte pulse_count(const Machine& machine);

}  // namespace sim
