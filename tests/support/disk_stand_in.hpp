#pragma once

// The disk as a test makes it: slow to sync, full, or stalled. Linked into
// a test, disk_stand_in.cpp's fdatasync, write and fflush are found before
// the C library's, as the program's own symbols.

#include <atomic>

namespace disk_stand_in {

// How long each sync takes: an SD card or a busy USB stick takes hundreds of
// milliseconds.
extern std::atomic<int> sync_takes_ms;
extern std::atomic<int> syncs_done;
// A full disk takes what a process writes into the page cache and fails its
// sync, or fails the write itself (of a regular file: the serial line still works).
extern std::atomic<bool> full;

// A stalled disk (a frozen file system, a network mount that stopped
// answering) holds every write to a regular file, and every flush of a
// stream on one, until it is thawed.
void stall();
void thaw();

}  // namespace disk_stand_in
