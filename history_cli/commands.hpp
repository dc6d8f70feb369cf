#pragma once

// tovrane-history's commands, each given the words after its name. Each
// returns the exit status: 0, 1 when the history could not do it (said in one
// line), 2 for a usage error (said by usage_error).

#include <QStringList>

namespace history_cli {

inline constexpr const char* name = "tovrane-history";

// The commands' synopses, for --help and the manual page.
extern const char* const command_help;

// A usage error: one line and a Try line, exit status 2.
int refuse(const QString& why);

// `history_url` is --history's value, or empty.
int run_command(const QString& history_url, const QString& command, const QStringList& words);

}  // namespace history_cli
