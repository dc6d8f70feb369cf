#pragma once

// A kept run as the history holds it: one row of runs, and one row of
// run_steps for each step that ran.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <vector>

namespace history {

// How a run ended, in the runner's words.
const QStringList& outcome_words();

struct StepRun {
    QString label;
    long planned_seconds = 0;
    int speed = 0;  // the plan's
    int angle = 0;
    QDateTime started;  // as it ran; invalid when the journal does not say
    QDateTime ended;
    int speed_after = 0;  // with Harder and Easier
};

struct Run {
    QUuid id;
    QDateTime started;  // local time, with its offset from UTC
    QDateTime ended;
    QString climber = QStringLiteral("unnamed");
    QString program;       // the file's name
    QString program_hash;  // SHA-256 of its text, hex
    QString port;
    QString desk;  // the host name
    long planned_seconds = 0;
    double metres_planned = 0;
    long seconds_climbed = 0;
    double metres_climbed = 0;
    int steps_done = 0;
    int steps = 0;
    QString outcome = QStringLiteral("failed");
    bool stop_answered = false;
    QString folder;
    // Kept in summary.txt only: how it ended as a person says it, and what
    // went wrong during the run, as it was said.
    QString ended_said;
    QStringList failures;
    std::vector<StepRun> step_runs;
    // The record's rows and the journal's commands, packed (history/samples.hpp):
    // a desk without the folder draws and exports the run from them. Empty: none kept.
    QByteArray samples;
};

// "2026-12-17T18:44:38+01:00": local time and its offset, to the second.
QString local_time_text(const QDateTime& time);
QDateTime from_local_time_text(const QString& text);

// The moment as local time with this computer's offset at that moment.
QDateTime with_offset(const QDateTime& time);

// The desk's name, for the desk column: the one use_desk_name() was given
// (--desk), else $TOVRANE_DESK, else this computer's name.
QString desk_name();
void use_desk_name(const QString& name);

// Why `name` cannot name a desk (empty, more than 100 characters, or not one
// line of printable text); empty when it can.
QString desk_name_fault(const QString& name);

}  // namespace history
