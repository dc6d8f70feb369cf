#include "sim/machine.hpp"

#include "protocol/crc16.hpp"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

constexpr double metres_per_pulse = 0.082;
constexpr protocol::Byte no_pulses = 250;

// Replies are closed like commands: CRC-16/MODBUS, high byte first.
protocol::Frame with_checksum(protocol::Frame body)
{
    const std::uint16_t crc = protocol::crc16_modbus(body);
    body.push_back(static_cast<protocol::Byte>(crc >> 8));
    body.push_back(static_cast<protocol::Byte>(crc & 0xFF));
    return body;
}

Outcome command(Machine& machine, const protocol::Frame& frame)
{
    const protocol::Byte code = frame[1];
    const protocol::Byte value = frame[2];
    Outcome outcome{frame, {}};  // every command is echoed
    if (code == 0x05) {
        if (value > 1) {
            outcome.meaning = "function mode " + std::to_string(value) + ": ignored, not 0 or 1";
            return outcome;
        }
        machine.remote = value == 1;
        outcome.meaning = machine.remote ? "remote mode" : "local mode";
        return outcome;
    }
    std::string name;
    switch (code) {
    case 0x00: name = "stop"; break;
    case 0x01: name = "start"; break;
    case 0x02: name = "set speed " + std::to_string(value); break;
    case 0x03: name = "set angle " + std::to_string(value); break;
    default:
        return {{}, "unknown command " + std::to_string(code) + ": no answer"};
    }
    if (!machine.remote) {
        outcome.meaning = name + ": ignored: local mode";
        return outcome;
    }
    if ((code == 0x02 && value > protocol::speed_max) || (code == 0x03 && value > protocol::angle_max)) {
        outcome.meaning = name + ": ignored: out of range";
        return outcome;
    }
    switch (code) {
    case 0x00: machine.running = false; break;
    case 0x01: machine.running = true; break;
    case 0x02: machine.speed = value; break;
    case 0x03: machine.angle = value; break;
    }
    outcome.meaning = name;
    return outcome;
}

}  // namespace

void advance(Machine& machine, double seconds)
{
    if (machine.running)
        machine.length_m += machine.speed / 60.0 * seconds;
}

protocol::Byte pulse_period(const Machine& machine)
{
    if (!machine.running || machine.speed == 0)
        return no_pulses;
    return static_cast<protocol::Byte>(std::clamp(std::lround(492.0 / machine.speed), 1L, 249L));
}

protocol::Byte pulse_count(const Machine& machine)
{
    return static_cast<protocol::Byte>(static_cast<long long>(machine.length_m / metres_per_pulse) % 256);
}

Outcome handle_frame(Machine& machine, const protocol::Frame& frame)
{
    switch (frame[0]) {
    case 0xA0:
        return command(machine, frame);
    case 0xC0:
        return {with_checksum({0xC0, machine.remote, machine.running, static_cast<protocol::Byte>(machine.speed),
                               static_cast<protocol::Byte>(machine.angle), pulse_count(machine)}),
                "monitor all"};
    case 0xC2:
        if (frame[1] == 0x07)
            return {with_checksum({0xC2, 0x07, 0x01, pulse_period(machine)}), "monitor speed"};
        if (frame[1] == 0x05)
            return {with_checksum({0xC2, 0x05, 0x01, pulse_count(machine)}), "monitor length"};
        return {{}, "unknown reading " + std::to_string(frame[1]) + ": no answer"};
    }
    return {{}, "unknown frame"};
}

}  // namespace sim
