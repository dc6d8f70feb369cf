#include "history/run.hpp"

#include <QSysInfo>
#include <QTimeZone>

namespace history {

const QStringList& outcome_words()
{
    static const QStringList words{QStringLiteral("finished"), QStringLiteral("stopped"),  QStringLiteral("closed"),
                                   QStringLiteral("signalled"), QStringLiteral("late"),    QStringLiteral("no_reply"),
                                   QStringLiteral("lost"),      QStringLiteral("failed")};
    return words;
}

QString local_time_text(const QDateTime& time)
{
    if (!time.isValid())
        return {};
    const int offset = time.offsetFromUtc();
    const int minutes = (offset < 0 ? -offset : offset) / 60;
    return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))
        + QStringLiteral("%1%2:%3")
              .arg(offset < 0 ? '-' : '+')
              .arg(minutes / 60, 2, 10, QLatin1Char('0'))
              .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QDateTime from_local_time_text(const QString& text)
{
    QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    if (time.isValid())
        time = time.toOffsetFromUtc(time.offsetFromUtc());
    return time;
}

QDateTime with_offset(const QDateTime& time)
{
    return time.toOffsetFromUtc(time.toLocalTime().offsetFromUtc());
}

QString desk_name()
{
    return QSysInfo::machineHostName();
}

}  // namespace history
