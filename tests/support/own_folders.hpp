#pragma once

// Settings and runs of a test's own: a program or window that a test starts
// never reads or writes the person's own (a port remembered from a test in
// their next window, a test's runs in their history).

#include <QFile>
#include <QProcessEnvironment>
#include <QSettings>
#include <QString>

// For a program the test starts: its settings and data folders under `dir`.
inline QProcessEnvironment with_own_folders(QProcessEnvironment environment, const QString& dir)
{
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dir + QStringLiteral("/data"));
    return environment;
}

// For windows made in the test's own process, before they read a setting.
inline void use_own_folders(const QString& dir)
{
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir + QStringLiteral("/config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir + QStringLiteral("/data")));
    // Qt keeps the settings' folder it found first.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir + QStringLiteral("/config"));
}
