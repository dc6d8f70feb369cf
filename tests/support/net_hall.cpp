#include "support/net_hall.hpp"

#include <QDeadlineTimer>
#include <QStandardPaths>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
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

// A process of the hall's, which ends with the test's process however that ends.
void start_with_the_test(QProcess& process, const QString& program, const QStringList& arguments)
{
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(10'000))
        throw failure(QStringLiteral("net_hall: %1 did not start: %2").arg(program, process.errorString()));
}

// Waits until the process has said `expected`, which it says once it is ready.
void wait_for_word(QProcess& process, const QString& expected)
{
    QString said;
    QDeadlineTimer deadline(30'000);
    while (!said.contains(expected) && !deadline.hasExpired()
           && process.waitForReadyRead(int(deadline.remainingTime())))
        said += QString::fromLocal8Bit(process.readAll());
    if (!said.contains(expected))
        throw failure(QStringLiteral("net_hall: %1 did not get ready: %2 %3")
                          .arg(process.program(), process.errorString(), said));
}

void end(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// Gives a command to a switch's or a wire's console and waits for its success.
void command(QProcess& process, const QString& line)
{
    process.write((line + QLatin1Char('\n')).toUtf8());
    wait_for_word(process, QStringLiteral("1000 Success"));
}

}  // namespace

QString NetHall::why_namespaces_cannot_be_made()
{
    if (::geteuid() != 0)
        return QStringLiteral("making network namespaces needs root (this process runs as uid %1)").arg(::geteuid());
    for (const QString& program : {QStringLiteral("vde_switch"), QStringLiteral("wirefilter")})
        if (QStandardPaths::findExecutable(program).isEmpty())
            return QStringLiteral("%1 is not installed (Debian's vde2 has it)").arg(program);
    try {
        ::close(make_namespace());
    } catch (const std::runtime_error& error) {
        return QString::fromStdString(error.what());
    }
    return {};
}

NetHall::NetHall()
{
    if (!folder_.isValid())
        throw failure(QStringLiteral("net_hall: no folder for the switch: ") + folder_.errorString());
    // The switch reads commands on its standard input and ends when it closes.
    start_with_the_test(switch_, QStringLiteral("vde_switch"), {"-sock", folder_.filePath(QStringLiteral("hall"))});
    // It answers its console once its socket is in place.
    command(switch_, QStringLiteral("port/print"));
}

NetHall::~NetHall()
{
    for (auto& [name, host] : hosts_) {
        end(*host.wire);
        if (host.fd >= 0)
            ::close(host.fd);
    }
    end(switch_);
}

QString NetHall::add_host(const QString& name, int number)
{
    Host& host = hosts_[name];
    host.wire = std::make_unique<QProcess>();
    host.fd = make_namespace();
    const QString address = QStringLiteral("10.77.0.%1").arg(number);
    {
        // The tap is made in the namespace of the wirefilter that opens it;
        // the wirefilter takes commands on its standard input.
        Inside inside(*this, name);
        start_with_the_test(*host.wire, QStringLiteral("wirefilter"),
                            {"-v", folder_.filePath(QStringLiteral("hall")) + QStringLiteral(":tap://eth0")});
    }
    wait_for_word(*host.wire, QStringLiteral("starting"));
    run(name, {"ip", "link", "set", "lo", "up"});
    run(name, {"ip", "address", "add", address + QStringLiteral("/24"), "dev", "eth0"});
    run(name, {"ip", "link", "set", "eth0", "up"});
    return address;
}

void NetHall::delay_every_link(int delay_ms, int jitter_ms)
{
    // A frame between two hosts crosses two wires: "150+25U" holds it 125 to 175 ms on each.
    for (auto& [name, host] : hosts_)
        command(*host.wire, QStringLiteral("delay %1+%2U").arg(delay_ms / 2).arg(jitter_ms / 2));
}

void NetHall::run(const QString& host, const QStringList& command)
{
    Inside inside(*this, host);
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(command.constFirst(), command.mid(1));
    if (!process.waitForFinished(30'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw failure(QStringLiteral("net_hall: %1 in %2 failed: %3 %4")
                          .arg(command.join(QLatin1Char(' ')), host,
                               process.errorString(), QString::fromLocal8Bit(process.readAll())));
}

int NetHall::namespace_of(const QString& host) const
{
    const auto found = hosts_.find(host);
    if (found == hosts_.end())
        throw failure(QStringLiteral("net_hall: no host ") + host);
    return found->second.fd;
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
