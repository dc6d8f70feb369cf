#include "history/progress.hpp"

#include <map>

namespace history {

QString period_of(const QDate& day, By by)
{
    if (by == By::month)
        return day.toString(QStringLiteral("yyyy-MM"));
    int year = 0;
    const int week = day.weekNumber(&year);
    return QStringLiteral("%1-W%2").arg(year).arg(week, 2, 10, QLatin1Char('0'));
}

QDate twelve_weeks_before(const QDate& today)
{
    return today.addDays(-(today.dayOfWeek() - 1) - 7 * 11);
}

std::vector<Period> progress(const std::vector<Run>& runs, By by, const QDate& since, const QDate& until)
{
    std::vector<Period> periods;
    std::map<QString, std::size_t> index;
    for (QDate day = since; day <= until; day = day.addDays(1)) {
        const QString name = period_of(day, by);
        if (index.emplace(name, periods.size()).second)
            periods.push_back({name});
    }
    for (const Run& run : runs) {
        const QDate day = run.started.date();  // the local day, as the run was kept
        if (day < since || day > until)
            continue;
        Period& period = periods[index.at(period_of(day, by))];
        ++period.runs;
        period.seconds_climbed += run.seconds_climbed;
        period.metres_climbed += run.metres_climbed;
    }
    return periods;
}

}  // namespace history
