#pragma once

// A real PostgreSQL server for a test: Debian's postgresql 15, its cluster
// made by initdb in a temporary folder, reached only through a Unix socket
// there (no TCP). The server refuses to run as root, so when the test runs
// as root the cluster belongs to `nobody` and its programs run as nobody.
// The superuser is `tovrane`, with password_of_superuser; the test gives the
// password to libpq as a desk would, through PGPASSWORD.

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

private:
    void as_owner(const QString& program, const QStringList& arguments);

    QString bin_;
    QTemporaryDir folder_;
    QString data_;
    bool running_ = false;
};

}  // namespace test_support
