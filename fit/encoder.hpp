#pragma once

// A climbing run as a FIT activity file, the format training platforms take:
// file_id (an activity); the developer data id and the description of the
// field `angle` (degrees) that every record carries; the records and the
// timer's events in time order; a lap a step; one session (rock climbing,
// indoor climbing) and the activity, both with the totals. A 14-byte header
// with its CRC, and the file's CRC at the end.

#include "fit/activity.hpp"

#include <cstdint>
#include <vector>

namespace fit {

// The file's bytes. Throws std::invalid_argument, naming what and why, for
// what FIT cannot hold: a time before mid-1998 (which FIT reads as a
// device's time since power-on), a negative or too large distance, speed or
// duration, more than 65534 laps.
std::vector<std::uint8_t> encode(const Activity& activity);

}  // namespace fit
