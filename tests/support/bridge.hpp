#pragma once

// The network bridge to a machine, made of the real programs: ser2net on the
// board with the shipped configuration, socat on the desk making a
// pseudo-terminal of the TCP connection. Each process is ended by its PID
// when its owner goes, also when a test fails.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A program the test started; SIGTERM, then SIGKILL, when it goes.
class Started {
public:
    Started(const QString& program, const QStringList& arguments,
            const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());
    ~Started();
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    qint64 pid() const { return process_.processId(); }
    void end();

private:
    QProcess process_;
};

// ser2net serving `device` on 127.0.0.1 at a free TCP port, with the
// configuration that ships with tovrane-ctl, changed only in the device
// path and the port. It flushes a pseudo-terminal as it would a serial port
// whose output has gone out (tests/support/pty_flush_shim.cpp).
class Ser2net {
public:
    explicit Ser2net(const QString& device);
    int tcp_port() const { return tcp_port_; }
    qint64 pid() const { return ser2net_->pid(); }

private:
    QTemporaryDir dir_;
    int tcp_port_;
    std::unique_ptr<Started> ser2net_;
};

// socat: a pseudo-terminal at `link` that carries the bytes both ways to
// 127.0.0.1:tcp_port. Made once its link is there and its connection to the
// port is up: socat makes the link first and connects after.
class SocatBridge {
public:
    SocatBridge(const QString& link, int tcp_port);
    void end() { socat_.end(); }

private:
    Started socat_;
};

// A TCP port on the loopback that nothing listens on now.
int free_tcp_port();

// The addresses ser2net's process listens on, as "127.0.0.1:3333", from /proc.
QStringList listening_addresses(qint64 pid);

// The remote addresses of the process's established TCP connections, the same way.
QStringList connected_addresses(qint64 pid);
