#include "history/location.hpp"

#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>
#include <QUrlQuery>

namespace history {

void point_at_server(QSqlDatabase& db, const Location& location, const QStringList& more)
{
    db.setDatabaseName(location.database);
    if (!location.host.isEmpty())
        db.setHostName(location.host);
    if (location.port > 0)
        db.setPort(location.port);
    if (!location.user.isEmpty())
        db.setUserName(location.user);
    db.setConnectOptions((location.options + more).join(QLatin1Char(';')));
}

namespace {

// The connection options passed on to libpq; any other is refused, so that a
// typing error is said instead of ignored.
const QStringList passed_options{QStringLiteral("sslmode"), QStringLiteral("connect_timeout"),
                                 QStringLiteral("sslrootcert"), QStringLiteral("application_name")};

// libpq waits for ever for a server that does not answer. A desk gives a
// connection 5 s, and a line that stops carrying its bytes (a router that
// drops the gym's traffic) is found by keepalives and tcp_user_timeout within
// about as long; the server ends a statement that runs longer. A server that
// holds the connection and never answers is bounded by ServerLine.
const QString default_connect_timeout = QStringLiteral("connect_timeout=5");
const QStringList bounds{QStringLiteral("keepalives=1"), QStringLiteral("keepalives_idle=5"),
                         QStringLiteral("keepalives_interval=1"), QStringLiteral("keepalives_count=3"),
                         QStringLiteral("tcp_user_timeout=5000"),
                         // The server's notices ("already exists, skipping") would go to standard error.
                         QStringLiteral("options='-c statement_timeout=5000 -c client_min_messages=warning'")};

Location postgresql_location(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        throw HistoryError(QStringLiteral("%1 is not a URL: %2").arg(without_password(text), without_password(url.errorString())).toStdString());
    if (!url.password().isEmpty())
        throw HistoryError(
            QStringLiteral("the history's URL holds a password, which is not repeated here: keep it in ~/.pgpass, "
                           "PGPASSFILE or PGPASSWORD instead")
                .toStdString());
    Location location;
    location.kind = Location::Kind::postgresql;
    location.text = without_password(text);
    location.user = url.userName(QUrl::FullyDecoded);
    location.host = url.host(QUrl::FullyDecoded);
    location.port = url.port(-1);
    location.database = url.path(QUrl::FullyDecoded).mid(1);
    if (location.database.isEmpty() || location.database.contains(QLatin1Char('/')))
        throw HistoryError(QStringLiteral("%1 names no database: postgresql://[user@][host][:port]/DATABASE").arg(location.text).toStdString());
    bool timeout_given = false;
    for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        if (key == QLatin1String("host"))
            location.host = value;
        else if (key == QLatin1String("port"))
            location.port = value.toInt();
        else if (key == QLatin1String("user"))
            location.user = value;
        else if (passed_options.contains(key)) {
            location.options.append(key + '=' + value);
            timeout_given = timeout_given || key == QLatin1String("connect_timeout");
        } else
            throw HistoryError(QStringLiteral("%1: unknown parameter %2 (known: host, port, user, %3)")
                                   .arg(location.text, key, passed_options.join(QStringLiteral(", ")))
                                   .toStdString());
    }
    if (!timeout_given)
        location.options.append(default_connect_timeout);
    location.options += bounds;
    return location;
}

}  // namespace

QString without_password(QString text)
{
    // user:password@ before the host, and password=... among the parameters.
    static const QRegularExpression in_user(QStringLiteral("(//[^/?#:@]*:)[^/?#]*@"));
    static const QRegularExpression in_query(QStringLiteral("(password=)[^&#\"'\\s]*"),
                                             QRegularExpression::CaseInsensitiveOption);
    text.replace(in_user, QStringLiteral("\\1***@"));
    text.replace(in_query, QStringLiteral("\\1***"));
    return text;
}

Location parse_location(const QString& url)
{
    if (url.startsWith(QLatin1String("sqlite:"))) {
        Location location;
        location.path = url.mid(7);
        location.text = url;
        if (location.path.isEmpty())
            throw HistoryError(QStringLiteral("%1 names no file: sqlite:PATH").arg(url).toStdString());
        return location;
    }
    if (url.startsWith(QLatin1String("postgresql://")) || url.startsWith(QLatin1String("postgres://")))
        return postgresql_location(url);
    throw HistoryError(
        QStringLiteral("%1 is not a history: give sqlite:PATH or postgresql://[user@][host][:port]/DATABASE").arg(without_password(url)).toStdString());
}

QString data_folder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/tovrane-workout");
}

QString local_history_path()
{
    return data_folder() + QStringLiteral("/history.sqlite");
}

QString runs_folder()
{
    return data_folder() + QStringLiteral("/runs");
}

Location chosen_location(const QString& given)
{
    if (!given.isEmpty())
        return parse_location(given);
    const QString from_environment = qEnvironmentVariable("TOVRANE_HISTORY");
    if (!from_environment.isEmpty())
        return parse_location(from_environment);
    return parse_location(QStringLiteral("sqlite:") + local_history_path());
}

}  // namespace history
