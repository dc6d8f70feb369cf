#pragma once

// A PgServer's cluster served on TCP with TLS from a host of a NetHall, as a
// gym's server: a certificate authority and a server certificate for the
// host's address made with openssl, pg_hba.conf letting in only TLS
// connections from the hall's network (password, scram-sha-256), and the
// Unix socket kept for the test's own administration. The server runs as the
// cluster's owner and is killed if the test's process dies first.

#include "support/net_hall.hpp"
#include "support/pg_server.hpp"

#include <QProcess>
#include <QString>

namespace test_support {

class TlsPgServer {
public:
    // Stops the cluster's Unix-socket server and serves it at address, inside host.
    TlsPgServer(PgServer& cluster, const NetHall& hall, const QString& host, const QString& address);
    ~TlsPgServer();
    TlsPgServer(const TlsPgServer&) = delete;
    TlsPgServer& operator=(const TlsPgServer&) = delete;

    void start();
    void stop();

    QString authority() const;        // the CA certificate the desks are given
    QString other_authority() const;  // a CA that signed nothing of this server's

private:
    void make_certificates();

    PgServer& cluster_;
    const NetHall& hall_;
    QString host_;
    QString address_;
    QProcess server_;
};

}  // namespace test_support
