#include "history/progress.hpp"

#include <QSqlQuery>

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

namespace {

// Every period from since to until, none with a run yet, and where each is.
std::vector<Period> empty_periods(By by, const QDate& since, const QDate& until, std::map<QString, std::size_t>& index)
{
    std::vector<Period> periods;
    for (QDate day = since; day <= until; day = day.addDays(1)) {
        const QString name = period_of(day, by);
        if (index.emplace(name, periods.size()).second)
            periods.push_back({name});
    }
    return periods;
}

// The first day of a run's period, from its local day (text, YYYY-MM-DD), as
// each engine says it: the Monday of its ISO week, or its month.
QString first_day_of_period(const Database& db, By by)
{
    if (by == By::month)
        return QStringLiteral("substr(day, 1, 7) || '-01'");
    if (db.location().shared())
        return QStringLiteral("to_char(date_trunc('week', CAST(day AS date)), 'YYYY-MM-DD')");
    return QStringLiteral("date(day, '-6 days', 'weekday 1')");
}

}  // namespace

std::vector<Period> progress(Database& db, const QString& climber, By by, const QDate& since, const QDate& until)
{
    std::map<QString, std::size_t> index;
    std::vector<Period> periods = empty_periods(by, since, until, index);
    const QString period = first_day_of_period(db, by);
    QSqlQuery query = db.select(
        QStringLiteral("%1, count(*), sum(seconds_climbed), sum(metres_climbed)").arg(period), {climber, {}, since, until},
        QStringLiteral("GROUP BY %1").arg(period));
    while (query.next()) {
        Period& sum = periods[index.at(period_of(QDate::fromString(query.value(0).toString(), Qt::ISODate), by))];
        sum.runs = query.value(1).toInt();
        sum.seconds_climbed = long(query.value(2).toLongLong());
        sum.metres_climbed = query.value(3).toDouble();
    }
    return periods;
}

std::vector<Period> progress(const std::vector<Run>& runs, By by, const QDate& since, const QDate& until)
{
    std::map<QString, std::size_t> index;
    std::vector<Period> periods = empty_periods(by, since, until, index);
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
