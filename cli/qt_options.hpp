#pragma once

// A window's command line holds its own options and Qt's (-platform
// offscreen, -reverse, -title T), which take one dash. These tell them apart
// before QApplication is made, for every window program alike.

#include "cli/command_line.hpp"

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>

namespace cli {

struct OwnOptions {
    QStringList long_names;   // "port", "connect": each taken with two dashes
    QStringList short_words;  // "-p", "-h", "-v"
    QStringList valued;       // words whose next word is their value, whatever it looks like: "-p", "--port"
    QString attached;         // a short option whose value may follow at once: "-p" for -pNAME
};

// "-port" meant "--port": a word that would otherwise pass to Qt unseen.
std::optional<QString> one_dash_long_option(const QStringList& arguments, const OwnOptions& own);

// The program's own words. Any other word with one dash is Qt's, taken with
// the plain words after it as its value, and left to QApplication.
QStringList own_arguments(const QStringList& arguments, const OwnOptions& own);

// What every window program's main does first, before any display is asked
// for: a one-dash spelling of its own long option refused (`whose` names
// them: "the panel's own long options"), Qt's words set aside, the rest
// parsed, --help and --version answered. The exit status where the program
// ends here: 0, or 2 for a usage error said in one line and a Try line.
std::optional<int> read_window_command_line(QCommandLineParser& parser, const StandardOptions& standard,
                                            const OwnOptions& own, const QStringList& arguments, const char* program,
                                            const QString& synopsis, const std::string& whose);

}  // namespace cli
