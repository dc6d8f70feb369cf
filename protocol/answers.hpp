#pragma once

// Which reply could be which frame's answer. The controller echoes each
// command frame (Local is answered by A0 05 00 B2 72) and answers a reading
// with its code, 01, the value and a checksum (C2 05 01 07 CF 6D).

#include "protocol/protocol.hpp"

#include <cstddef>
#include <span>

namespace protocol {

// Whether `reply` could be a command frame's answer: it holds a whole frame,
// one to four bytes closed by their CRC-16/MODBUS (high byte first), that is
// not a reading's reply. A wrong checksum, a stray byte or a late reading's
// reply is no answer.
bool could_answer_command(std::span<const Byte> reply);

// How many of the first bytes of `reply` are the late answer of `earlier`, a
// frame whose own read ended without one: its echo for a command, its reply
// for a reading; 0 where `reply` does not begin with it.
std::size_t late_answer_of(std::span<const Byte> earlier, std::span<const Byte> reply);

}  // namespace protocol
