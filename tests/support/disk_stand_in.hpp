#pragma once

// The disk as a test makes it: slow to sync, or full. Linked into a test,
// disk_stand_in.cpp's fdatasync and write are found before the C library's,
// as the program's own symbols.

#include <atomic>

namespace disk_stand_in {

// How long each sync takes: an SD card or a busy USB stick takes hundreds of
// milliseconds.
extern std::atomic<int> sync_takes_ms;
extern std::atomic<int> syncs_done;
// A full disk takes what a process writes into the page cache and fails its
// sync, or fails the write itself (of a regular file: the serial line still works).
extern std::atomic<bool> full;

}  // namespace disk_stand_in
