#pragma once

// What the command lines of tovrane-ctl, tovrane-panel and tovrane-plot share:
// -h/--help and -v/--version, answered before anything else is asked for,
// and what a climber's name may be.

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <optional>

namespace cli {

struct StandardOptions {
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help and exit.")};
    QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Show the version and exit.")};
};

// The command line as given, readable before any Qt application exists.
QStringList arguments_of(int argc, char* argv[]);

// Written and flushed at once.
void print(std::FILE* stream, const QString& text);

// "Usage: PROGRAM SYNOPSIS", then the options, then `more`. Qt would name the
// program as it was started (a path, or nothing before an application
// exists); the usage, and the manual page made from it, name it as typed.
QString help_text(const QCommandLineParser& parser, const char* program, const QString& synopsis,
                  const QString& more = {});

// --help or --version on standard output, and the exit status 0; nothing
// when neither was asked for.
std::optional<int> answer_help_or_version(const QCommandLineParser& parser, const StandardOptions& standard,
                                          const char* program, const QString& synopsis, const QString& more = {});

inline constexpr qsizetype longest_climber_name = 100;  // characters

// Why `name` cannot be a climber's name, or nothing when it can: one line of
// printable text, at most longest_climber_name characters. The name is a
// line of each run's summary, so a line break in it would add lines of its own.
std::optional<QString> climber_name_fault(const QString& name);

}  // namespace cli
