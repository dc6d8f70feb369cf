#pragma once

// Distance and time climbed per ISO week or per month, in the local time each
// run was kept with: a run at 23:30 on a Sunday is in that Sunday's week.

#include "history/database.hpp"
#include "history/run.hpp"

#include <QDate>
#include <QString>

#include <vector>

namespace history {

enum class By { week, month };

struct Period {
    QString name;  // "2026-W51", "2026-12"
    int runs = 0;
    long seconds_climbed = 0;
    double metres_climbed = 0;
};

QString period_of(const QDate& day, By by);

// The first day of "12 weeks back": today's week and the eleven before it.
QDate twelve_weeks_before(const QDate& today);

// Every period from the one holding `since` to the one holding `until`,
// oldest first, those without a run listed with 0; runs outside the days
// since..until are left out.
std::vector<Period> progress(const std::vector<Run>& runs, By by, const QDate& since, const QDate& until);

// The same, summed by the database over the runs of `climber` (empty:
// everyone). Throws HistoryError.
std::vector<Period> progress(Database& db, const QString& climber, By by, const QDate& since, const QDate& until);

}  // namespace history
