// The machine from another computer: tovrane-sim standing for the machine,
// ser2net serving its line with the configuration tovrane-ctl ships, and
// socat making a pseudo-terminal of the TCP connection, as on an operator's
// desk. tovrane-ctl and the panel open the bridge as a port.

#include "support/bridge.hpp"
#include "support/ctl_process.hpp"
#include "support/panel_fixture.hpp"
#include "support/sim_process.hpp"

#include <QElapsedTimer>
#include <QRegularExpression>

namespace {

// Each frame as the simulator logs it, in the order sent.
// The frames the simulator answered, from its log: each line begins with
// when the frame came, then the frame.
QStringList logged_frames(const QString& log)
{
    // The lazy group stops at the first double space, so from "a0 00 00 e2 71  stop  -> " it takes
    // the five bytes and not the name. A line without the arrow does not match and is left out.
    static const QRegularExpression answered(R"(^ *\d+ ms  \d\d:\d\d:\d\d\.\d{3}  (.+?)  .*  -> )");
    QStringList frames;
    for (const QString& line : log.split('\n'))
        if (const QRegularExpressionMatch match = answered.match(line); match.hasMatch())
            frames.append(match.captured(1));
    return frames;
}

}  // namespace

// Each test builds its chain in one order: the simulator, ser2net on the simulator's port, then
// socat on ser2net's TCP port. Locals are destroyed in reverse, so a link never outlives the one
// it leans on.
class BridgeTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    // Has to stay below dir_: members are initialised in the order declared, and this one calls
    // dir_.
    QString bridge_ = dir_.filePath("tovrane-port");

private slots:
    void tovrane_ctl_through_the_bridge_prints_what_it_prints_on_a_direct_port()
    {
        const QStringList commands{"remote", "speed", "12", "start", "monitor-speed"};
        // Five words on the command line make four frames, because 12 is the value of speed.
        const QStringList frames{"a0 05 01 72 b3", "a0 02 0c 87 70", "a0 01 00 72 70", "c2 07 12 11"};
        SimProcess sim;
        // On the device itself first, before ser2net holds it.
        const Ran direct = ctl(on_port(sim.port(), commands));
        QCOMPARE(direct.err, QString());
        // The log comes from another process and may lag behind the replies, so the test waits for
        // it instead of reading it once.
        QTRY_COMPARE_WITH_TIMEOUT(logged_frames(sim.log()), frames, 5000);
        const Ser2net ser2net(sim.port());
        const SocatBridge bridge(bridge_, ser2net.tcp_port());
        const Ran through = ctl(on_port(bridge_, commands));
        QCOMPARE(through.err, QString());
        QCOMPARE(through.exit_code, 0);
        // The log now holds both runs, 4 + 4 frames; the next line skips the first four to compare
        // the bridged run alone.
        QTRY_COMPARE_WITH_TIMEOUT(logged_frames(sim.log()).size(), 2 * frames.size(), 5000);
        QCOMPARE(logged_frames(sim.log()).mid(frames.size()), frames);
        QCOMPARE(through.out, direct.out);
        // The same bytes as in the log, but in decimal: a0 05 01 72 b3 is 160, 5, 1, 114, 179.
        QCOMPARE(through.out, QString("[160, 5, 1, 114, 179]\n[160, 2, 12, 135, 112]\n[160, 1, 0, 114, 112]\n41\n"
                                      "speed 12.0 m/min\n"));
    }

    void ending_the_bridge_puts_stop_on_the_line_within_a_second()
    {
        SimProcess sim;
        const Ser2net ser2net(sim.port());
        SocatBridge bridge(bridge_, ser2net.tcp_port());
        const Ran ran = ctl(on_port(bridge_, {"remote", "start"}));
        QCOMPARE(ran.exit_code, 0);
        QCOMPARE(ran.out, QString("[160, 5, 1, 114, 179]\n[160, 1, 0, 114, 112]\n"));  // both answered through the bridge
        // The exact list shows that tovrane-ctl sent no Stop of its own on ending, so the one seen
        // later comes from ending the bridge.
        QCOMPARE(logged_frames(sim.log("a0 01 00 72 70")), QStringList({"a0 05 01 72 b3", "a0 01 00 72 70"}));
        QElapsedTimer since;
        // Started before end(), so the time measured includes the bridge's own ending.
        since.start();
        bridge.end();
        const QString log = sim.log("a0 00 00 e2 71");
        const qint64 took = since.elapsed();
        QVERIFY2(logged_frames(log) == QStringList({"a0 05 01 72 b3", "a0 01 00 72 70", "a0 00 00 e2 71"}),
                 qPrintable("the simulator logged:\n" + log));
        QVERIFY2(log.contains("a0 00 00 e2 71  stop  -> "), qPrintable(log));
        qInfo("Stop was on the line %lld ms after the bridge was ended", static_cast<long long>(took));
        QVERIFY2(took <= 1000, qPrintable(QString::number(took)));
    }

    void a_watch_goes_on_once_the_bridge_is_back()
    {
        SimProcess sim;
        const Ser2net ser2net(sim.port());
        // Held by pointer so that it can be taken away and made again in the middle of the test.
        auto bridge = std::make_unique<SocatBridge>(bridge_, ser2net.tcp_port());
        QProcess watch;
        start_ctl(watch, on_port(bridge_, {"watch", "--interval", "1", "--count", "3"}));
        QTRY_VERIFY_WITH_TIMEOUT(watch.peek(4096).count('\n') >= 2, 10000);  // the header and a row
        // The old bridge must be gone before the new one takes the same name; assigning alone
        // would build the second while the first still stood.
        bridge.reset();
        QTest::qWait(2000);
        bridge = std::make_unique<SocatBridge>(bridge_, ser2net.tcp_port());
        const Ran ran = finish(watch, 30000);
        QCOMPARE(ran.exit_code, 0);
        // The header and three rows: the outage does not use up any of the count.
        QCOMPARE(ran.out.count('\n'), 4);
        QVERIFY2(ran.err.contains(" lost: ") && ran.err.contains("watch: serial port \"" + bridge_
                                                                 + "\" is open again; the watch goes on"),
                 qPrintable(ran.err));
    }

    void ser2net_listens_on_the_loopback_only()
    {
        SimProcess sim;
        const Ser2net ser2net(sim.port());
        // Compares the whole list, so a second listening address fails the test as much as a wrong
        // one.
        QCOMPARE(listening_addresses(ser2net.pid()), QStringList{"127.0.0.1:" + QString::number(ser2net.tcp_port())});
    }

    void the_panel_connects_through_the_bridge()
    {
        SimProcess sim;
        const Ser2net ser2net(sim.port());
        const SocatBridge bridge(bridge_, ser2net.tcp_port());
        Panel panel;
        QCOMPARE(panel.connect_to(bridge_).err, std::string());
        QCOMPARE(panel.text_of("lbl_status_connection"), QString("Connected...."));
        QCOMPARE(panel.press("btn_remote").out, std::string("[160, 5, 1, 114, 179]\n"));
        panel.type_into("ent_speed", "12");
        QCOMPARE(panel.press("btn_send_speed").out, std::string("[160, 2, 12, 135, 112]\n"));
        QCOMPARE(panel.press("btn_start_climb").out, std::string("[160, 1, 0, 114, 112]\n"));
        // The panel prints the raw count, 41, while its label shows the speed worked out from it,
        // 12.0.
        QCOMPARE(panel.press("btn_mon_speed").out, std::string("41\n"));
        QCOMPARE(panel.text_of("lbl_speed_msg"), QString("12.0"));
        panel.press("btn_stop_climb");
    }
};

// The panel needs a GUI application, which this macro sets up when the widgets module is in use.
QTEST_MAIN(BridgeTest)
#include "bridge_test.moc"
