#pragma once

// A small network for one test process, made of Linux network namespaces:
// hosts, each a namespace whose eth0 (10.77.0.N/24) is a tap plugged into
// one vde_switch, the hall, through a wirefilter of its own. The wirefilter
// is the host's wire: it can hold every frame back in both directions, as a
// link through a busy network does. Every namespace is held only by a file
// descriptor of this process and by what runs inside it, and the switch and
// the wires end with this process (their standard input closes, and they
// are signalled), so nothing has a name outside the process: two tests side
// by side cannot collide, and when the process ends, however it ends, the
// namespaces go and their taps and nftables tables with them.
// Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN) and Debian's vde2.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <map>
#include <memory>

namespace test_support {

class NetHall {
public:
    // Empty when this process may make network namespaces and vde is
    // installed, else why not.
    static QString why_namespaces_cannot_be_made();

    NetHall();  // the hall's switch; throws std::runtime_error
    ~NetHall();
    NetHall(const NetHall&) = delete;
    NetHall& operator=(const NetHall&) = delete;

    // A host on the hall at 10.77.0.number; returns that address.
    QString add_host(const QString& name, int number);

    // From now on a frame between any two hosts is held back by delay_ms,
    // give or take jitter_ms (uniformly), in each direction: each host's wire
    // holds it for half of that. 0 and 0 let frames through at once again.
    void delay_every_link(int delay_ms, int jitter_ms);

    // Runs a command inside the host and waits for it; throws with its
    // output when it fails.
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
    struct Host {
        int fd = -1;                     // the namespace
        std::unique_ptr<QProcess> wire;  // its wirefilter, which holds its tap
    };

    int namespace_of(const QString& host) const;

    QTemporaryDir folder_;  // the switch's socket
    QProcess switch_;
    std::map<QString, Host> hosts_;
};

}  // namespace test_support
