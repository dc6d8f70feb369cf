// Fault runs: what the line and the keyboard can throw at the panel. Each run
// ends with the window alive, a diagnostic for what failed, and Close still
// printing its line and ending the event loop.

#include "support/panel_fixture.hpp"
#include "support/sim_process.hpp"

#include <QDir>
#include <QStringList>
#include <QTemporaryFile>

#include <functional>

namespace {

// Puts the panel through simulator fault modes, ports that cannot be opened and entries that are
// no plain number. A simulator row carries both the simulator's options and a callable holding its
// checks; the test connects a fresh panel, runs the callable and hands the panel to one shared
// closing check. QtTest macros return only from the function they stand in, so a check that fails
// inside a callable has to be asked for afterwards. Diagnostics are counted by their newlines, so
// one without a newline at its end counts as none.
std::size_t lines_in(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

class FaultTest : public QObject {
    Q_OBJECT

private:
    // The end of every run: still answering, and Close still works.
    void window_goes_on_and_closes(Panel& panel)
    {
        QVERIFY(panel.root.isVisible());
        // A valid speed replaces whatever text the run left in the entry, so the press gets past
        // the number check and reaches the port.
        panel.find<QLineEdit>("ent_speed").setText("3");
        const Console more = panel.press("btn_send_speed");
        // Both outcomes are fair here: silence while the port is still open, or "not open" after a
        // lost or failed connection. Any other diagnostic fails the run.
        QVERIFY2(more.err.empty() || more.err.find("not open") != std::string::npos, more.err.c_str());
        const Panel::Closed closed = panel.close_with(1);
        QCOMPARE(closed.exit_code, 0);
        QCOMPARE(closed.console.out, std::string("Closing Tovrane serial\n"));
    }

private slots:
    // Every fault mode of the simulator, each with what it must show.
    void simulator_faults_data()
    {
        using Run = std::function<void(Panel&)>;
        QTest::addColumn<QStringList>("options");
        // QFETCH in the test has to name this very type; it spells it out there because the alias
        // is local to this function.
        QTest::addColumn<Run>("run");

        // An empty read is no error for a button that only prints the reply, but one that takes a
        // value out of it must report "too short" and leave its label as it was.
        QTest::newRow("silent controller") << QStringList{"--silent"} << Run([](Panel& panel) {
            const Console local = panel.press("btn_local");
            QCOMPARE(local.out, std::string("[]\n"));
            QCOMPARE(local.err, std::string());
            QCOMPARE(panel.press("btn_mon_all").out, std::string("[]\n"));
            const Console speed = panel.press("btn_mon_speed");
            QVERIFY2(speed.err.starts_with("mon_speed: ") && speed.err.find("too short") != std::string::npos,
                     speed.err.c_str());
            QCOMPARE(panel.text_of("lbl_speed_msg"), QString("0.0"));
            const Console length = panel.press("btn_mon_pulse");
            QVERIFY2(length.err.starts_with("mon_pulses_qty: ") && length.err.find("too short") != std::string::npos,
                     length.err.c_str());
        });

        // The first press gives up before the 1300 ms are over, so its reply is still to come and
        // the next press reads it. Replies are not matched to commands: btn_mon_all shows the
        // answer to btn_local.
        QTest::newRow("reply later than the read") << QStringList{"--delay", "1300"} << Run([](Panel& panel) {
            QCOMPARE(panel.press("btn_local").out, std::string("[]\n"));
            QCOMPARE(panel.press("btn_mon_all").out, std::string("[160, 5, 0, 178, 114]\n"));
            QCOMPARE(panel.text_of("lbl_rx_msg"), QString("160 5 0 178 114"));
        });

        // The flood counts up from 0 behind the 5-byte reply. The first read takes 5 + 35 bytes,
        // up to 34, so the second runs from 35 to 74.
        QTest::newRow("flood of 100 bytes") << QStringList{"--flood", "100"} << Run([](Panel& panel) {
            panel.press("btn_local");
            const QStringList first = panel.text_of("lbl_rx_msg").split(' ');
            QCOMPARE(first.size(), 40);
            QCOMPARE(first.mid(0, 6), QStringList({"160", "5", "0", "178", "114", "0"}));
            panel.press("btn_mon_all");
            const QStringList second = panel.text_of("lbl_rx_msg").split(' ');
            QCOMPARE(second.size(), 40);
            QCOMPARE(second.first(), QString("35"));  // the flood goes on where the last read stopped
            QCOMPARE(second.last(), QString("74"));
        });

        QTest::newRow("flood of 10,000 bytes") << QStringList{"--flood", "10000"} << Run([](Panel& panel) {
            panel.press("btn_local");
            QStringList shown = panel.text_of("lbl_rx_msg").split(' ');
            QCOMPARE(shown.size(), 40);
            QCOMPARE(shown.mid(0, 5), QStringList({"160", "5", "0", "178", "114"}));
            // Each later read takes the next 40 of the flood, in order.
            int next = 35;
            // These reads begin at 35, 75 and 115. The bytes wrap at 256, which would first show
            // in a seventh read: 275 comes out as 19.
            for (int read = 0; read < 3; ++read) {
                const Console console = panel.press("btn_stop_climb");
                QCOMPARE(console.err, std::string());
                shown = panel.text_of("lbl_rx_msg").split(' ');
                QCOMPARE(shown.size(), 40);
                QCOMPARE(shown.first().toInt(), next % 256);
                next += 40;
            }
        });

        // The same three bytes are an error for the speed, which needs more of the frame, and a
        // plain printout for btn_local.
        QTest::newRow("short replies") << QStringList{"--short"} << Run([](Panel& panel) {
            const Console speed = panel.press("btn_mon_speed");
            QVERIFY2(speed.err.starts_with("mon_speed: ") && speed.err.find("3 bytes") != std::string::npos,
                     speed.err.c_str());
            QCOMPARE(panel.press("btn_local").out, std::string("[160, 5, 0]\n"));
        });

        QTest::newRow("line hung up mid-session") << QStringList{"--hangup-after", "2"} << Run([](Panel& panel) {
            QCOMPARE(panel.press("btn_local").out, std::string("[160, 5, 0, 178, 114]\n"));
            QCOMPARE(panel.press("btn_remote").out, std::string("[160, 5, 1, 114, 179]\n"));
            // The loss is noticed by the event loop while this waits, not by a press, so the
            // console has to be captured around the wait.
            const Console lost = capture_console([&] {
                QTRY_COMPARE_WITH_TIMEOUT(panel.text_of("lbl_status_connection"), QString("No connection"), 5000);
            });
            QVERIFY2(lost.err.find("lost") != std::string::npos && lines_in(lost.err) == 1, lost.err.c_str());
            const Console next = panel.press("btn_start_climb");
            QVERIFY2(next.err.find("not open") != std::string::npos, next.err.c_str());
        });
    }

    void simulator_faults()
    {
        QFETCH(QStringList, options);
        QFETCH(std::function<void(Panel&)>, run);
        // The simulator is declared before the panel and so outlives it: the window is destroyed
        // while its line still has another end.
        SimProcess sim(options);
        Panel panel;
        QCOMPARE(panel.connect_to(sim.port()).err, std::string());
        run(panel);
        // A failed check in run has left only the callable, so without this return the closing
        // checks would go on with a failed row.
        if (QTest::currentTestFailed())
            return;
        window_goes_on_and_closes(panel);
    }

    void port_names_that_cannot_be_opened_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << "";
        // Longer than the 300 characters a diagnostic may have, so the message cannot repeat the
        // name whole.
        QTest::newRow("10,000 characters") << "/dev/" + QString(10000, 'x');
        QTest::newRow("non-ASCII") << QString::fromUtf8("/dev/ttyÜSB0");
        QTest::newRow("a directory") << QDir::tempPath();
        QTest::newRow("/dev/null") << "/dev/null";
        QTest::newRow("a regular file") << "regular file";  // made in the test
    }

    void port_names_that_cannot_be_opened()
    {
        QFETCH(QString, name);
        QTemporaryFile file;
        // The row's text is only a marker: a QTemporaryFile has no name until it is opened. The
        // file lasts until the test returns.
        if (name == "regular file") {
            QVERIFY(file.open());
            name = file.fileName();
        }
        Panel panel;
        panel.find<QLineEdit>("ent_comport").setText(name);
        const Console console = panel.press("btn_connect");
        QVERIFY2(console.err.starts_with("connect: cannot open") && lines_in(console.err) == 1
                     && console.err.size() < 300,
                 console.err.c_str());
        QCOMPARE(console.out, std::string());
        QCOMPARE(panel.text_of("lbl_status_connection"), QString("No connection"));
        QVERIFY(!panel.ser.isOpen());
        window_goes_on_and_closes(panel);
    }

    void entries_that_hold_no_whole_number_data()
    {
        QTest::addColumn<QString>("text");
        // The literal is split so that the hex escape ends before the 2 and does not take it in as
        // another digit.
        QTest::newRow("control character") << QString("1\x01" "2");
        // The length is given because the text would otherwise end at the NUL.
        QTest::newRow("NUL inside") << QString::fromLatin1("7\0", 2);
        QTest::newRow("Arabic-Indic digits") << QString::fromUtf8("٣٤");
        QTest::newRow("fullwidth digits") << QString::fromUtf8("１２");
        QTest::newRow("superscript two") << QString::fromUtf8("²");
        QTest::newRow("non-breaking space") << QString::fromUtf8("\u00a05");
    }

    void entries_that_hold_no_whole_number()
    {
        QFETCH(QString, text);
        PtyPeer peer;
        Panel panel;
        panel.connect_to(peer);
        for (const char* row : {"ent_speed", "ent_an1"}) {
            panel.find<QLineEdit>(row).setText(text);
            // The comparison goes through std::string because == on two char pointers compares
            // addresses.
            const Console console = panel.press(row == std::string("ent_speed") ? "btn_send_speed" : "btn_send_an1");
            QVERIFY2(console.err.find("whole number") != std::string::npos, console.err.c_str());
            QCOMPARE(console.out, std::string());
            QCOMPARE(panel.text_of(row), text);
        }
        // Asked before the closing check, which sends a speed itself. Refused text must not put a
        // single byte on the line.
        QVERIFY(peer.received().empty());
        window_goes_on_and_closes(panel);
    }

    void entry_of_a_hundred_thousand_digits()
    {
        PtyPeer peer;
        Panel panel;
        panel.connect_to(peer);
        // Both answers are set up before the first press. Forty bytes fill a read, so neither
        // press waits for its deadline.
        auto answered = peer.answer_each({{5, Bytes(40, 0)}, {5, Bytes(40, 0)}});
        auto& speed = panel.find<QLineEdit>("ent_speed");
        // A QLineEdit cuts text at 32767 characters unless told otherwise, which would shorten the
        // entry before the panel saw it.
        speed.setMaxLength(200000);
        speed.setText(QString(100000, '9'));
        QCOMPARE(panel.press("btn_send_speed").err, std::string());
        QCOMPARE(speed.text(), QString("20"));
        auto& angle = panel.find<QLineEdit>("ent_an1");
        angle.setMaxLength(200000);
        angle.setText("-" + QString(100000, '7'));
        const Console console = panel.press("btn_send_an1");
        // The angle is printed as typed, sign and all digits, while the entry and the frame get
        // the limited value 0.
        QCOMPARE(console.out.substr(0, 100001), "-" + std::string(100000, '7'));
        QCOMPARE(angle.text(), QString("0"));
        // get() waits for the peer to finish. The frames hold 20 and 0, so the limits apply to
        // what is sent and not just to what is shown.
        QCOMPARE(answered.get(), (std::vector<Bytes>{protocol::speed_frame(20), protocol::angle_frame(0)}));
        window_goes_on_and_closes(panel);
    }
};

QTEST_MAIN(FaultTest)
#include "fault_test.moc"
