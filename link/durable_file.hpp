#pragma once

// Records and journals on a board powered from the machine: a line counts
// once it is on the disk, not when it is in the page cache.

#include <cstdio>
#include <string>

namespace serial_link {

// Writes the text, flushes it and has the system put it on the disk
// (fdatasync, FlushFileBuffers on Windows). False, with errno set, on failure.
bool write_durably(std::FILE* file, const std::string& text);

// Whether the file's last byte is a line's end (true for an empty file):
// what is appended to a file that a power cut left with a partial line must
// start on a line of its own.
bool ends_with_line_end(std::FILE* file);

}  // namespace serial_link
