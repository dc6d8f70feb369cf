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

namespace {

QString& chosen_desk_name()
{
    static QString name;
    return name;
}

}  // namespace

QString desk_name()
{
    if (!chosen_desk_name().isEmpty())
        return chosen_desk_name();
    const QString from_environment = qEnvironmentVariable("TOVRANE_DESK");
    if (!from_environment.isEmpty() && desk_name_fault(from_environment).isEmpty())
        return from_environment;
    return QSysInfo::machineHostName();
}

void use_desk_name(const QString& name)
{
    chosen_desk_name() = name;
}

QString desk_name_fault(const QString& name)
{
    if (name.trimmed().isEmpty())
        return QStringLiteral("a desk's name is not empty");
    if (name.size() > 100)
        return QStringLiteral("a desk's name is at most 100 characters");
    for (const char32_t c : name.toUcs4())
        if (!QChar::isPrint(c))
            return QStringLiteral("a desk's name is one line of printable text");
    return {};
}

}  // namespace history
