/*
 * Builds a throwaway PostgreSQL cluster in a temporary folder and drives it through the server's
 * own programs, run as another user when the test is root. The constructor writes the password
 * file, starts the guard, runs initdb and starts the server; the destructor wakes the server,
 * stops it and removes the folder. Two flags decide whether a call has work to do: start and stop
 * go by running_, wake by hung_. Databases and roles are made through admin, which opens a
 * connection over the socket in that folder for a single statement.
 */
#include "support/pg_server.hpp"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace test_support {

namespace {

// Debian keeps each major version's programs apart; the newest installed serves.
QString server_programs()
{
    QStringList versions = QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Compared as numbers: as text "9" would sort after "15" and be taken for the newest.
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
    // Closing flushes QFile's buffer, so initdb, a separate process, finds the whole password.
    password.close();
    if (::geteuid() == 0) {
        const passwd* user = ::getpwnam(owner);
        if (!user)
            throw failure(QStringLiteral("pg_server: no user %1 to run the server as").arg(QLatin1String(owner)));
        // initdb runs as the owner: it has to create the data folder inside this one and read the
        // password file.
        for (const QString& path : {folder_.path(), password_file})
            if (::chown(QFile::encodeName(path).constData(), user->pw_uid, user->pw_gid) != 0)
                throw failure(QStringLiteral("pg_server: cannot give %1 to %2").arg(path, QLatin1String(owner)));
    }
    // Before initdb, so that a test which dies while the cluster is being made still has its
    // folder removed.
    start_guard();
    // A fixed encoding and no locale make text sort alike on every machine; scram-sha-256 asks for
    // the password even over the local socket.
    as_owner(bin_ + QStringLiteral("initdb"),
             {QStringLiteral("-D"), data_, QStringLiteral("-U"), QLatin1String(superuser), QStringLiteral("--pwfile"),
              password_file, QStringLiteral("--auth=scram-sha-256"), QStringLiteral("-E"), QStringLiteral("UTF8"),
              QStringLiteral("--no-locale"), QStringLiteral("--no-sync")});
    start();
}

PgServer::~PgServer()
{
    try {
        // First, since a process held by SIGSTOP cannot act on the shutdown request that stop
        // sends.
        wake();
        stop();
    } catch (const std::runtime_error&) {
        // The guard stops what is left, as the pipe closes.
    }
    folder_.remove();
    ::close(guard_pipe_);
}

void PgServer::start_guard()
{
    int ends[2];
    // Close-on-exec keeps the write end out of the programs the test starts: a copy living on in
    // one of them would hold back the end of file the guard waits for.
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw failure(QStringLiteral("pg_server: no pipe for the guard: ") + QString::fromLocal8Bit(std::strerror(errno)));
    // Waits for the pipe's end of file, then stops a server still running and removes the folder.
    const QByteArray script = "cat >/dev/null; data=$1 folder=$2; shift 2; "
                              "if [ -f \"$data/postmaster.pid\" ]; then pm=$(head -1 \"$data/postmaster.pid\"); "
                              "kill -CONT \"$pm\" $(ps -o pid= --ppid \"$pm\") 2>/dev/null; "
                              "\"$@\" -D \"$data\" -m immediate -w stop >/dev/null 2>&1; fi; rm -rf \"$folder\"";
    // "pg_server_guard" becomes the script's $0, the two folders $1 and $2. After "shift 2" what
    // is left in "$@" is the pg_ctl command, with setpriv in front when the test is root.
    QList<QByteArray> arguments{"sh", "-c", script, "pg_server_guard", QFile::encodeName(data_), QFile::encodeName(folder_.path())};
    if (::geteuid() == 0)
        arguments += {"setpriv", QByteArray("--reuid=") + owner, "--regid=nogroup", "--clear-groups", "--"};
    arguments.append(QFile::encodeName(bin_ + QStringLiteral("pg_ctl")));
    // Holds pointers into the byte arrays of arguments, so that list must stay unchanged until the
    // spawn is done.
    std::vector<char*> argv;
    for (QByteArray& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 loses close-on-exec, so the read end survives as the guard's standard
    // input while both original ends close in it.
    posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);  // a signal to the test's group spares it
    pid_t guard = 0;
    const int spawned = ::posix_spawnp(&guard, "sh", &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(ends[0]);
    // posix_spawnp returns its error number instead of setting errno.
    if (spawned != 0) {
        ::close(ends[1]);
        throw failure(QStringLiteral("pg_server: cannot start the guard: ") + QString::fromLocal8Bit(std::strerror(spawned)));
    }
    guard_pipe_ = ends[1];
}

// The server writes its process id on the first line of postmaster.pid, which is there only while
// it runs; without the file this throws.
qint64 PgServer::postmaster() const
{
    QFile pid_file(QDir(data_).filePath(QStringLiteral("postmaster.pid")));
    if (!pid_file.open(QIODevice::ReadOnly))
        throw failure(QStringLiteral("pg_server: no postmaster.pid: ") + pid_file.errorString());
    return pid_file.readLine().trimmed().toLongLong();
}

// The postmaster and every backend: each is a child of the postmaster.
void PgServer::signal_all(int signal)
{
    const qint64 parent = postmaster();
    std::vector<pid_t> processes{pid_t(parent)};
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        // A process may end between the listing and the open, and some folders in /proc are not
        // processes.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // pid (comm) state ppid ...: the command may hold spaces, the fields after it do not.
        const QByteArray line = stat.readAll();
        // From "4242 (postgres) S 4200 ..." this keeps "S 4200 ...", so after[1] is the parent,
        // 4200. The last parenthesis is sought because the command may hold one too.
        const QList<QByteArray> after = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (after.size() > 1 && after[1].toLongLong() == parent)
            processes.push_back(pid_t(entry.toLongLong()));
    }
    for (pid_t process : processes)
        ::kill(process, signal);
}

void PgServer::hang()
{
    // SIGSTOP cannot be caught, and the kernel keeps the sockets of stopped processes open:
    // clients are left waiting instead of seeing a lost connection.
    signal_all(SIGSTOP);
    hung_ = true;
}

void PgServer::wake()
{
    if (!hung_)
        return;
    signal_all(SIGCONT);
    hung_ = false;
}

// Runs a program to its end, for at most two minutes, and throws with its merged output unless it
// exits with 0. As root it goes through setpriv, which drops to the owner and clears the
// supplementary groups before it runs the program.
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
    // The owner may have no right to enter the directory the test was started in; this folder was
    // given to it.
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
    // With -w pg_ctl returns only once the server accepts connections, so a caller can connect at
    // once. The socket goes into the folder (-k), the empty listen_addresses turns TCP off, and
    // fsync is not needed for data that is thrown away.
    as_owner(bin_ + QStringLiteral("pg_ctl"),
             {QStringLiteral("-D"), data_, QStringLiteral("-w"), QStringLiteral("-l"),
              folder_.filePath(QStringLiteral("server.log")), QStringLiteral("-o"),
              QStringLiteral("-k %1 -c listen_addresses='' -c fsync=off -c max_connections=60").arg(folder_.path()),
              QStringLiteral("start")});
    // Reached only when pg_ctl succeeded; after a failed start, stop does nothing.
    running_ = true;
}

void PgServer::stop()
{
    if (!running_)
        return;
    // A fast shutdown disconnects clients instead of waiting for them to leave, so a connection
    // the test still holds does not block it.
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
    // A name of its own keeps this connection apart from those the test has open, the default one
    // included.
    const QString name = QUuid::createUuid().toString();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        // libpq takes a host that begins with a slash as the folder of a Unix socket.
        db.setHostName(folder_.path());
        // initdb makes this database, so it is there before create_database has made another.
        db.setDatabaseName(QStringLiteral("postgres"));
        db.setUserName(QLatin1String(superuser));
        db.setPassword(QLatin1String(password_of_superuser));
        if (!db.open())
            throw failure(QStringLiteral("pg_server: cannot connect: ") + db.lastError().text());
        QSqlQuery query(db);
        if (!query.exec(statement))
            throw failure(QStringLiteral("pg_server: %1: %2").arg(statement, query.lastError().text()));
    }
    // Only after the block: Qt wants no QSqlDatabase or QSqlQuery left on a connection when it is
    // removed.
    QSqlDatabase::removeDatabase(name);
}

void PgServer::create_database(const QString& name)
{
    // The quotes keep the case: unquoted, Runs would be folded to runs.
    admin(QStringLiteral("CREATE DATABASE \"%1\"").arg(name));
}

void PgServer::create_role(const QString& name, const QString& password)
{
    admin(QStringLiteral("CREATE ROLE \"%1\" LOGIN PASSWORD '%2'").arg(name, password));
}

}  // namespace test_support
