#pragma once

// A small network for one test process, made of Linux network namespaces:
// the hall, a namespace of the test's own holding a bridge, and hosts, each a
// namespace joined to the bridge by a veth pair, at 10.77.0.N/24. Every
// namespace is held only by a file descriptor of this process and by what
// runs inside it, so nothing has a name outside the process: two tests side
// by side cannot collide, and when the process ends, however it ends, the
// namespaces go and their links, bridge and nftables tables with them.
// Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN).

#include <QString>
#include <QStringList>

#include <map>

namespace test_support {

class NetHall {
public:
    // Empty when this process may make network namespaces, else why not.
    static QString why_namespaces_cannot_be_made();

    NetHall();  // the hall with its bridge; throws std::runtime_error
    ~NetHall();
    NetHall(const NetHall&) = delete;
    NetHall& operator=(const NetHall&) = delete;

    // A host on the bridge at 10.77.0.number; returns that address.
    QString add_host(const QString& name, int number);

    // Runs a command inside the host (or the hall, for an empty name) and
    // waits for it; throws with its output when it fails.
    void run(const QString& host, const QStringList& command);

    // While one lives, the calling thread is inside the host: every process
    // it starts and every thread it makes are there too, and stay there.
    class Inside {
    public:
        Inside(const NetHall& hall, const QString& host);
        ~Inside();
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;

    private:
        int before_;
    };

private:
    int namespace_of(const QString& host) const;

    int outside_ = -1;  // where the test's thread was before
    int hall_ = -1;
    std::map<QString, int> hosts_;
};

}  // namespace test_support
