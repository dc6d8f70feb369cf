#pragma once

// A real PostgreSQL server for a test: Debian's postgresql 15, its cluster
// made by initdb in a temporary folder, reached only through a Unix socket
// there (no TCP). The server refuses to run as root, so when the test runs
// as root the cluster belongs to `nobody` and its programs run as nobody.
// The superuser is `tovrane`, with password_of_superuser; the test gives the
// password to libpq as a desk would, through PGPASSWORD.
//
// The server and its folder end with the test however the test ends: a
// guard process of its own waits on a pipe only the test holds, and when the
// pipe closes (the test ended, aborted or was killed) it stops the server
// and removes the folder.

#include <QString>
#include <QTemporaryDir>

namespace test_support {

class PgServer {
public:
    static constexpr const char* superuser = "tovrane";
    static constexpr const char* password_of_superuser = "climb-on-7";

    PgServer();  // made and started; throws std::runtime_error
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    void start();
    void stop();

    QString socket_folder() const { return folder_.path(); }
    QString data_folder() const { return data_; }
    QString programs_folder() const { return bin_; }  // initdb, pg_ctl, postgres
    // "postgresql:///DB?host=FOLDER", with a user when one is given.
    QString url(const QString& database, const QString& user = QString::fromLatin1(superuser)) const;

    // As the superuser, on the server's own database.
    void create_database(const QString& name);
    void create_role(const QString& name, const QString& password);
    void admin(const QString& statement);

    // Stopped and let go, as a server whose processes hang (SIGSTOP), or
    // let go again (SIGCONT).
    void hang();
    void wake();

    qint64 postmaster() const;  // the server's first process

private:
    void as_owner(const QString& program, const QStringList& arguments);
    void start_guard();
    void signal_all(int signal);

    QString bin_;
    QTemporaryDir folder_;
    QString data_;
    bool running_ = false;
    bool hung_ = false;
    int guard_pipe_ = -1;  // the guard's stdin: closed, it cleans up
};

}  // namespace test_support
