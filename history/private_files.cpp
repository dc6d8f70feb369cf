/*
 * Makes files and folders with owner-only permissions from the start, and narrows existing ones
 * only when a group or other bit is set.
 */
#include "history/private_files.hpp"

#include <QDir>
#include <QFile>

namespace history {

namespace {

constexpr QFile::Permissions owner_file = QFile::ReadOwner | QFile::WriteOwner;
// A folder needs the execute bit for its owner to enter it.
constexpr QFile::Permissions owner_folder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

bool others_may_read(const QString& path)
{
    // One bit of the six is enough, write or execute included: 0640 counts as open, 0600 does not.
    return QFile::permissions(path)
           & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther
              | QFile::ExeOther);
}

}  // namespace

QString make_private_file(const QString& path)
{
    QFile file(path);
    if (!file.exists()) {
        // Made with its permissions, so that no moment finds it readable by others.
        if (!file.open(QIODevice::NewOnly | QIODevice::WriteOnly, owner_file) && !file.exists())
            return QStringLiteral("cannot make %1: %2").arg(path, file.errorString());
        // Left empty, which SQLite opens as a new database.
        file.close();
        return {};
    }
    // Narrowing the main file leaves existing companions as they were, so each is checked; the
    // first failure ends the loop.
    for (const QString& companion : {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm")})
        if (QFile::exists(companion) && others_may_read(companion) && !QFile::setPermissions(companion, owner_file))
            return QStringLiteral("cannot make %1 private").arg(companion);
    return {};
}

bool make_private_folder(const QString& parent, const QString& name)
{
    // False also when the name is already taken.
    return QDir(parent).mkdir(name, owner_folder);
}

bool keep_folder_private(const QString& folder)
{
    return !others_may_read(folder) || QFile::setPermissions(folder, owner_folder);
}

}  // namespace history
