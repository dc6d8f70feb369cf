#pragma once

// The history and the run folders hold people's names and training: only
// their owner reads them. On Windows a user's own folder is private already
// and these set what the file system takes.

#include <QString>

namespace history {

// The SQLite file at `path` made, or kept, readable and writable by its
// owner alone; SQLite gives its -wal and -shm the file's own permissions.
// Empty, or why it could not be.
QString make_private_file(const QString& path);

// A new folder `name` in `parent` that only its owner may enter.
bool make_private_folder(const QString& parent, const QString& name);

// An existing folder made so.
bool keep_folder_private(const QString& folder);

}  // namespace history
