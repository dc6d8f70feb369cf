#include "support/net_hall.hpp"

#include <QProcess>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test_support {

namespace {

std::runtime_error failure(const QString& what)
{
    return std::runtime_error(what.toStdString());
}

QString system_reason()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

int open_own_namespace()
{
    const int fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw failure(QStringLiteral("net_hall: cannot open this thread's network namespace: ") + system_reason());
    return fd;
}

void enter(int fd)
{
    if (::setns(fd, CLONE_NEWNET) != 0)
        throw failure(QStringLiteral("net_hall: cannot enter a network namespace: ") + system_reason());
}

// A new namespace, left at once: the calling thread stays where it was.
int make_namespace()
{
    const int here = open_own_namespace();
    if (::unshare(CLONE_NEWNET) != 0) {
        ::close(here);
        throw failure(QStringLiteral("net_hall: cannot make a network namespace: ") + system_reason());
    }
    const int made = open_own_namespace();
    enter(here);
    ::close(here);
    return made;
}

// How `ip` names a namespace this process holds open.
QString path_of(int fd)
{
    return QStringLiteral("/proc/%1/fd/%2").arg(::getpid()).arg(fd);
}

}  // namespace

QString NetHall::why_namespaces_cannot_be_made()
{
    if (::geteuid() != 0)
        return QStringLiteral("making network namespaces needs root (this test runs as uid %1)").arg(::geteuid());
    try {
        ::close(make_namespace());
    } catch (const std::runtime_error& error) {
        return QString::fromStdString(error.what());
    }
    return {};
}

NetHall::NetHall() : outside_(open_own_namespace()), hall_(make_namespace())
{
    run({}, {"ip", "link", "set", "lo", "up"});
    run({}, {"ip", "link", "add", "hall", "type", "bridge"});
    run({}, {"ip", "link", "set", "hall", "up"});
}

NetHall::~NetHall()
{
    for (const auto& [name, fd] : hosts_)
        ::close(fd);
    ::close(hall_);
    ::close(outside_);
}

QString NetHall::add_host(const QString& name, int number)
{
    const int fd = make_namespace();
    hosts_[name] = fd;
    const QString address = QStringLiteral("10.77.0.%1").arg(number);
    const QString port = QStringLiteral("port%1").arg(number);
    run({}, {"ip", "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", path_of(fd)});
    run({}, {"ip", "link", "set", port, "master", "hall", "up"});
    run(name, {"ip", "link", "set", "lo", "up"});
    run(name, {"ip", "address", "add", address + QStringLiteral("/24"), "dev", "eth0"});
    run(name, {"ip", "link", "set", "eth0", "up"});
    return address;
}

void NetHall::run(const QString& host, const QStringList& command)
{
    Inside inside(*this, host);
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(command.constFirst(), command.mid(1));
    if (!process.waitForFinished(30'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw failure(QStringLiteral("net_hall: %1 in %2 failed: %3 %4")
                          .arg(command.join(QLatin1Char(' ')), host.isEmpty() ? QStringLiteral("the hall") : host,
                               process.errorString(), QString::fromLocal8Bit(process.readAll())));
}

int NetHall::namespace_of(const QString& host) const
{
    if (host.isEmpty())
        return hall_;
    const auto found = hosts_.find(host);
    if (found == hosts_.end())
        throw failure(QStringLiteral("net_hall: no host ") + host);
    return found->second;
}

NetHall::Inside::Inside(const NetHall& hall, const QString& host) : before_(open_own_namespace())
{
    enter(hall.namespace_of(host));
}

NetHall::Inside::~Inside()
{
    ::setns(before_, CLONE_NEWNET);
    ::close(before_);
}

}  // namespace test_support
