#pragma once

// Where a history is: `sqlite:PATH`, or a libpq URI
// `postgresql://[user@][host][:port]/db[?host=/socket/folder&sslmode=...&connect_timeout=...]`.
// The password never comes from here: libpq reads ~/.pgpass, PGPASSFILE and
// PGPASSWORD itself.

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <stdexcept>

namespace history {

class HistoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Location {
    enum class Kind { sqlite, postgresql } kind = Kind::sqlite;
    QString path;  // SQLite's file
    QString user, host, database;
    int port = -1;
    QStringList options;  // "sslmode=require", as QPSQL takes them
    QString text;         // as given, its password hidden, for messages

    bool shared() const { return kind == Kind::postgresql; }
};

// The text with any password in it (user:PASSWORD@, password=PASSWORD)
// replaced by ***, as every message shows a URL.
QString without_password(QString text);

// Throws HistoryError naming what is wrong with the URL.
Location parse_location(const QString& url);

// Points a QPSQL connection at a shared history's server: its database, host,
// port, user and libpq's options, with `more` options after the location's.
void point_at_server(QSqlDatabase& db, const Location& location, const QStringList& more = {});

// The data folder the workout window keeps its runs and history in:
// $XDG_DATA_HOME/tovrane-workout on Linux, whatever program asks.
QString data_folder();
QString local_history_path();
QString runs_folder();

// --history's value if given, else $TOVRANE_HISTORY, else the local SQLite.
Location chosen_location(const QString& given);

}  // namespace history
