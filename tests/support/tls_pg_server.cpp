/*
 * Takes over a stopped cluster's data folder and serves it again with a postgres process of its
 * own, on TCP with TLS. Construction sets the order: the old server stops, openssl writes
 * authorities and a server certificate into the cluster's socket folder, an access rule is added,
 * then start() launches the server as an unprivileged user. start() and stop() can then alternate,
 * reusing those files, and each does nothing when the server is already in the wanted state.
 * Failures along the way are thrown as exceptions that say what went wrong.
 */
#include "support/tls_pg_server.hpp"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {

namespace {

std::runtime_error failure(const QString& what)
{
    return std::runtime_error(what.toStdString());
}

void run_openssl(const QString& folder, const QStringList& arguments)
{
    QProcess openssl;
    openssl.setWorkingDirectory(folder);
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    // waitForFinished is also false when openssl could not be started at all; errorString() tells
    // that case, while the merged output tells why a started one failed.
    if (!openssl.waitForFinished(60'000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
        throw failure(QStringLiteral("tls_pg_server: openssl %1 failed: %2 %3")
                          .arg(arguments.join(QLatin1Char(' ')), openssl.errorString(),
                               QString::fromLocal8Bit(openssl.readAll())));
}

// A key of its own and a certificate for subject, signed by the CA, or by itself without one.
void make_certificate(const QString& folder, const QString& name, const QString& subject, const QString& ca,
                      const QString& extensions = {})
{
    // Both ways of making a certificate share these arguments. -nodes leaves the key without a
    // passphrase, so the server can load it unattended.
    const QStringList key{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                          QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                          QStringLiteral("-keyout"), name + QStringLiteral(".key"), QStringLiteral("-subj"), subject};
    if (ca.isEmpty()) {
        run_openssl(folder, QStringList{"req", "-x509", "-days", "2", "-out", name + ".crt"} + key);
        return;
    }
    // Signing by a CA takes two steps: a request made with the new key, then a certificate issued
    // from it. The extensions are handed to the second step in a file, as that is where the
    // certificate gets them.
    run_openssl(folder, QStringList{"req", "-out", name + ".csr"} + key);
    QFile extension_file(QDir(folder).filePath(name + QStringLiteral(".ext")));
    if (!extension_file.open(QIODevice::WriteOnly) || extension_file.write(extensions.toUtf8()) < 0)
        throw failure(QStringLiteral("tls_pg_server: cannot write ") + extension_file.fileName() + QStringLiteral(": ")
                      + extension_file.errorString());
    // Closing flushes what QFile has buffered; openssl would otherwise read an empty or partial
    // file.
    extension_file.close();
    run_openssl(folder, {"x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
                         "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out", name + ".crt"});
}

// PostgreSQL refuses to run as root or on a data folder that belongs to another user, so this has
// to be the account that owns the cluster's files.
const char* const owner = "nobody";

}  // namespace

TlsPgServer::TlsPgServer(PgServer& cluster, const NetHall& hall, const QString& host, const QString& address)
    : cluster_(cluster), hall_(hall), host_(host), address_(address)
{
    // Two servers cannot share one data folder, so the cluster's own has to be down before
    // start().
    cluster_.stop();
    make_certificates();
    QFile hba(QDir(cluster_.data_folder()).filePath(QStringLiteral("pg_hba.conf")));
    if (!hba.open(QIODevice::Append)
        || hba.write(QStringLiteral("hostssl all all %1/24 scram-sha-256\n").arg(address_).toUtf8()) < 0)
        throw failure(QStringLiteral("tls_pg_server: cannot add to ") + hba.fileName() + QStringLiteral(": ")
                      + hba.errorString());
    hba.close();
    start();
}

TlsPgServer::~TlsPgServer()
{
    stop();
}

QString TlsPgServer::authority() const
{
    return QDir(cluster_.socket_folder()).filePath(QStringLiteral("gym-ca.crt"));
}

QString TlsPgServer::other_authority() const
{
    return QDir(cluster_.socket_folder()).filePath(QStringLiteral("other-ca.crt"));
}

void TlsPgServer::make_certificates()
{
    const QString folder = cluster_.socket_folder();
    make_certificate(folder, QStringLiteral("gym-ca"), QStringLiteral("/CN=Gym test authority"), {});
    make_certificate(folder, QStringLiteral("other-ca"), QStringLiteral("/CN=Someone else's authority"), {});
    // verify-full checks the address the desk dialled against the certificate's.
    make_certificate(folder, QStringLiteral("server"), QStringLiteral("/CN=") + address_, QStringLiteral("gym-ca"),
                     QStringLiteral("subjectAltName=IP:%1\n").arg(address_));
    const passwd* user = ::getpwnam(owner);
    if (!user)
        throw failure(QStringLiteral("tls_pg_server: no user %1 to run the server as").arg(QLatin1String(owner)));
    // The server reads its key only when it is its owner's alone.
    for (const QString& name : {QStringLiteral("server.key"), QStringLiteral("server.crt")}) {
        const QByteArray path = QFile::encodeName(QDir(folder).filePath(name));
        // Giving a file to another user needs root, so the test has to run with that right.
        if (::chown(path.constData(), user->pw_uid, user->pw_gid) != 0 || ::chmod(path.constData(), 0600) != 0)
            throw failure(QStringLiteral("tls_pg_server: cannot give %1 to %2").arg(name, QLatin1String(owner)));
    }
}

void TlsPgServer::start()
{
    if (server_.state() != QProcess::NotRunning)
        return;
    const passwd* user = ::getpwnam(owner);
    if (!user)
        throw failure(QStringLiteral("tls_pg_server: no user %1 to run the server as").arg(QLatin1String(owner)));
    // The ids are copied out here because getpwnam keeps its result in storage shared between
    // calls, and because the modifier below runs between fork and exec, where a user lookup could
    // deadlock.
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    server_.setChildProcessModifier([uid, gid] {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. A failed step ends the child, so the server does not start with rights left
        // over.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(127);
        // After the change of user, which clears it: the server goes with the test.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
    const QString folder = cluster_.socket_folder();
    server_.setWorkingDirectory(folder);
    server_.setProcessChannelMode(QProcess::MergedChannels);
    {
        // The child has to be started while this object lives; the block ends it before the long
        // wait below.
        NetHall::Inside inside(hall_, host_);
        server_.start(cluster_.programs_folder() + QStringLiteral("postgres"),
                      {"-D", cluster_.data_folder(), "-k", folder, "-c", "listen_addresses=" + address_, "-c",
                       "ssl=on", "-c", "ssl_cert_file=" + folder + "/server.crt", "-c",
                       "ssl_key_file=" + folder + "/server.key", "-c", "fsync=off", "-c", "max_connections=60"});
    }
    QString log;
    QDeadlineTimer deadline(60'000);
    // The message may arrive split over several reads, so the whole log is searched each time. The
    // loop also ends early when the server exits, and the exception then carries what it printed.
    while (!log.contains(QLatin1String("ready to accept connections")) && !deadline.hasExpired()
           && server_.waitForReadyRead(int(deadline.remainingTime())))
        log += QString::fromLocal8Bit(server_.readAll());
    if (!log.contains(QLatin1String("ready to accept connections")))
        throw failure(QStringLiteral("tls_pg_server: the server did not start: %1 %2").arg(server_.errorString(), log));
}

void TlsPgServer::stop()
{
    if (server_.state() == QProcess::NotRunning)
        return;
    // Fast shutdown: the board's and the desks' sessions are ended, not waited for.
    ::kill(pid_t(server_.processId()), SIGINT);
    // A server that has not shut down within thirty seconds is killed, so a hanging one cannot
    // hold up the test for good.
    if (!server_.waitForFinished(30'000)) {
        server_.kill();
        server_.waitForFinished(5'000);
    }
}

}  // namespace test_support
