#pragma once

// Records and journals on a board powered from the machine: a line counts
// once it is on the disk, not when it is in the page cache. Putting it there
// (a sync) can take a slow disk hundreds of milliseconds, so syncs are done
// by a thread of their own and never hold up a frame or a step.

#include <cstdio>
#include <string>

namespace serial_link {

// Writes the text and flushes it to the system, which keeps it over a crash
// of the process, and has it put on the disk right after (fdatasync;
// F_FULLFSYNC on macOS; FlushFileBuffers on Windows). False, with errno set,
// when the write fails, or when an earlier sync of this file failed.
bool write_durably(std::FILE* file, const std::string& text);

// Waits until the syncs asked for so far are done. False, with errno set,
// when one of them failed that neither a write to its file nor an earlier
// wait has said: the last lines of a record or a journal may then not be on
// the disk. A later write to that file still fails with it.
bool wait_for_syncs();

// Puts what was written to the descriptor on the disk now, in this thread:
// a file kept whole at once (a summary) before it takes its name. False,
// with errno set, on failure.
bool sync_now(int fd);

// Puts the folder holding a file just created on the disk, so that the new
// file is found there after a power cut. False, with errno set, on failure.
bool sync_folder_of(const std::string& path);

// Whether the file's last byte is a line's end (true for an empty file):
// what is appended to a file that a power cut left with a partial line must
// start on a line of its own.
bool ends_with_line_end(std::FILE* file);

}  // namespace serial_link
