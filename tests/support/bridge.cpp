#include "support/bridge.hpp"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

Started::Started(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment)
{
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.setProcessEnvironment(environment);
    process_.start(program, arguments);
    if (!process_.waitForStarted(5000))
        throw std::runtime_error(program.toStdString() + " did not start: " + process_.errorString().toStdString());
}

Started::~Started()
{
    end();
}

void Started::end()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
    if (!process_.waitForFinished(3000)) {
        ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
        process_.waitForFinished(3000);
    }
}

int free_tcp_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        throw std::runtime_error("no free TCP port on the loopback");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

Ser2net::Ser2net(const QString& device) : tcp_port_(free_tcp_port())
{
    QFile shipped(QStringLiteral(TOVRANE_SER2NET_CONFIG));
    if (!shipped.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the shipped ser2net configuration");
    QString config = QString::fromUtf8(shipped.readAll());
    const QString device_line = "serialdev,/dev/ttyUSB0,";
    const QString accepter_line = "tcp,127.0.0.1,3333";
    if (!config.contains(device_line) || !config.contains(accepter_line))
        throw std::runtime_error("the shipped ser2net configuration lost its device or accepter line");
    config.replace(device_line, "serialdev," + QFileInfo(device).canonicalFilePath() + ",");
    config.replace(accepter_line, "tcp,127.0.0.1," + QString::number(tcp_port_));
    const QString path = dir_.filePath("ser2net.yaml");
    QFile written(path);
    if (!written.open(QIODevice::WriteOnly) || written.write(config.toUtf8()) < 0)
        throw std::runtime_error("cannot write the ser2net configuration");
    written.close();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(TOVRANE_PTY_FLUSH_SHIM));
    ser2net_ = std::make_unique<Started>("ser2net", QStringList{"-n", "-c", path, "-P", dir_.filePath("ser2net.pid")},
                                         environment);
    // Read off /proc: a connection made only to see, once closed, would have
    // ser2net write Stop to the line.
    QDeadlineTimer deadline(5000);
    while (listening_addresses(pid()).isEmpty() && !deadline.hasExpired())
        QTest::qWait(20);
    if (listening_addresses(pid()).isEmpty())
        throw std::runtime_error("ser2net never listened on its port");
}

SocatBridge::SocatBridge(const QString& link, int tcp_port)
    : socat_("socat", {"pty,link=" + link + ",raw,echo=0", "tcp:127.0.0.1:" + QString::number(tcp_port)})
{
    const QString port = "127.0.0.1:" + QString::number(tcp_port);
    QDeadlineTimer deadline(5000);
    while (!(QFileInfo::exists(link) && connected_addresses(socat_.pid()).contains(port)) && !deadline.hasExpired())
        QTest::qWait(20);
    if (!QFileInfo::exists(link))
        throw std::runtime_error("socat never made its pseudo-terminal");
    if (!connected_addresses(socat_.pid()).contains(port))
        throw std::runtime_error("socat never connected to " + port.toStdString());
}

namespace {

// The process's TCP sockets in `state` (0A: listening, 01: established), by
// their local or remote address, as "127.0.0.1:3333".
QStringList socket_addresses(qint64 pid, const char* state, int address_field)
{
    // The socket inodes the process holds, then their lines in /proc/net/tcp and tcp6.
    QStringList inodes;
    const QDir fds(QString("/proc/%1/fd").arg(pid));
    for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        if (target.contains("socket:["))
            inodes.append(target.section('[', 1).chopped(1));
    }
    QStringList addresses;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine();
        while (!file.atEnd()) {
            const QStringList fields = QString::fromLatin1(file.readLine()).simplified().split(' ');
            constexpr int state_field = 3, inode = 9;
            if (fields.size() <= inode || fields[state_field] != QLatin1String(state) || !inodes.contains(fields[inode]))
                continue;
            const QString hex_address = fields[address_field].section(':', 0, 0);
            const int tcp_port = fields[address_field].section(':', 1).toInt(nullptr, 16);
            QString shown = hex_address;
            if (hex_address.size() == 8) {
                const quint32 value = hex_address.toUInt(nullptr, 16);  // the kernel's byte order: little-endian here
                shown = QString("%1.%2.%3.%4").arg(value & 0xFF).arg((value >> 8) & 0xFF).arg((value >> 16) & 0xFF).arg(value >> 24);
            }
            addresses.append(shown + ":" + QString::number(tcp_port));
        }
    }
    return addresses;
}

}  // namespace

QStringList listening_addresses(qint64 pid)
{
    constexpr int local = 1;
    return socket_addresses(pid, "0A", local);
}

QStringList connected_addresses(qint64 pid)
{
    constexpr int remote = 2;
    return socket_addresses(pid, "01", remote);
}
