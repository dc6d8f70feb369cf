#include "support/pg_server.hpp"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace test_support {

namespace {

// Debian keeps each major version's programs apart; the newest installed serves.
QString server_programs()
{
    QStringList versions = QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    std::sort(versions.begin(), versions.end(), [](const QString& a, const QString& b) { return a.toInt() < b.toInt(); });
    if (versions.isEmpty())
        throw std::runtime_error("pg_server: no PostgreSQL server under /usr/lib/postgresql (Debian's postgresql)");
    return QStringLiteral("/usr/lib/postgresql/%1/bin/").arg(versions.back());
}

// The user the cluster belongs to when the test runs as root.
const char* const owner = "nobody";

std::runtime_error failure(const QString& what)
{
    return std::runtime_error(what.toStdString());
}

}  // namespace

PgServer::PgServer() : bin_(server_programs())
{
    if (!folder_.isValid())
        throw failure(QStringLiteral("pg_server: no temporary folder: ") + folder_.errorString());
    data_ = folder_.filePath(QStringLiteral("data"));
    const QString password_file = folder_.filePath(QStringLiteral("password"));
    QFile password(password_file);
    if (!password.open(QIODevice::WriteOnly) || password.write(password_of_superuser) < 0)
        throw failure(QStringLiteral("pg_server: cannot write ") + password_file);
    password.close();
    if (::geteuid() == 0) {
        const passwd* user = ::getpwnam(owner);
        if (!user)
            throw failure(QStringLiteral("pg_server: no user %1 to run the server as").arg(QLatin1String(owner)));
        for (const QString& path : {folder_.path(), password_file})
            if (::chown(QFile::encodeName(path).constData(), user->pw_uid, user->pw_gid) != 0)
                throw failure(QStringLiteral("pg_server: cannot give %1 to %2").arg(path, QLatin1String(owner)));
    }
    as_owner(bin_ + QStringLiteral("initdb"),
             {QStringLiteral("-D"), data_, QStringLiteral("-U"), QLatin1String(superuser), QStringLiteral("--pwfile"),
              password_file, QStringLiteral("--auth=scram-sha-256"), QStringLiteral("-E"), QStringLiteral("UTF8"),
              QStringLiteral("--no-locale"), QStringLiteral("--no-sync")});
    start();
}

PgServer::~PgServer()
{
    try {
        stop();
    } catch (const std::runtime_error&) {
        // The folder goes with the test; a server left running would say so in its log.
    }
}

void PgServer::as_owner(const QString& program, const QStringList& arguments)
{
    QProcess process;
    if (::geteuid() == 0) {
        process.setProgram(QStringLiteral("setpriv"));
        process.setArguments(QStringList{QStringLiteral("--reuid=%1").arg(QLatin1String(owner)),
                                         QStringLiteral("--regid=nogroup"), QStringLiteral("--clear-groups"),
                                         QStringLiteral("--"), program}
                             + arguments);
    } else {
        process.setProgram(program);
        process.setArguments(arguments);
    }
    process.setWorkingDirectory(folder_.path());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start();
    if (!process.waitForFinished(120'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw failure(QStringLiteral("pg_server: %1 failed: %2%3")
                          .arg(program, process.errorString(), QString::fromLocal8Bit(process.readAll())));
}

void PgServer::start()
{
    if (running_)
        return;
    as_owner(bin_ + QStringLiteral("pg_ctl"),
             {QStringLiteral("-D"), data_, QStringLiteral("-w"), QStringLiteral("-l"),
              folder_.filePath(QStringLiteral("server.log")), QStringLiteral("-o"),
              QStringLiteral("-k %1 -c listen_addresses='' -c fsync=off -c max_connections=60").arg(folder_.path()),
              QStringLiteral("start")});
    running_ = true;
}

void PgServer::stop()
{
    if (!running_)
        return;
    as_owner(bin_ + QStringLiteral("pg_ctl"),
             {QStringLiteral("-D"), data_, QStringLiteral("-w"), QStringLiteral("-m"), QStringLiteral("fast"),
              QStringLiteral("stop")});
    running_ = false;
}

QString PgServer::url(const QString& database, const QString& user) const
{
    return QStringLiteral("postgresql://%1@/%2?host=%3").arg(user, database, folder_.path());
}

void PgServer::admin(const QString& statement)
{
    const QString name = QUuid::createUuid().toString();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(folder_.path());
        db.setDatabaseName(QStringLiteral("postgres"));
        db.setUserName(QLatin1String(superuser));
        db.setPassword(QLatin1String(password_of_superuser));
        if (!db.open())
            throw failure(QStringLiteral("pg_server: cannot connect: ") + db.lastError().text());
        QSqlQuery query(db);
        if (!query.exec(statement))
            throw failure(QStringLiteral("pg_server: %1: %2").arg(statement, query.lastError().text()));
    }
    QSqlDatabase::removeDatabase(name);
}

void PgServer::create_database(const QString& name)
{
    admin(QStringLiteral("CREATE DATABASE \"%1\"").arg(name));
}

void PgServer::create_role(const QString& name, const QString& password)
{
    admin(QStringLiteral("CREATE ROLE \"%1\" LOGIN PASSWORD '%2'").arg(name, password));
}

}  // namespace test_support
