#pragma once

// A FIT file on the disk, whole or not at all.

#include "fit/activity.hpp"

#include <string>

namespace fit {

// Encodes the activity and writes it beside `path`, then renames it over
// `path`: a failure leaves no part of a file, and an older file at `path`
// as it was. Throws std::invalid_argument as encode() does, and
// std::runtime_error naming the file and why it could not be written.
void write_fit(const Activity& activity, const std::string& path);

}  // namespace fit
