// Fault runs: what the line and the keyboard can throw at the panel. Each run
// ends with the window alive, a diagnostic for what failed, and Close still
// printing its line and ending the event loop.

#include "support/panel_fixture.hpp"
#include "support/sim_process.hpp"

#include <QDir>
#include <QTemporaryFile>

namespace {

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
        panel.find<QLineEdit>("ent_speed").setText("3");
        const Console more = panel.press("btn_send_speed");
        QVERIFY2(more.err.empty() || more.err.find("not open") != std::string::npos, more.err.c_str());
        const Panel::Closed closed = panel.close_with(1);
        QCOMPARE(closed.exit_code, 0);
        QCOMPARE(closed.console.out, std::string("Closing Tovrane serial\n"));
    }

private slots:
    void silent_controller()
    {
        SimProcess sim({"--silent"});
        Panel panel;
        panel.connect_to(sim.port());
        QCOMPARE(panel.press("btn_mon_all").out, std::string("[]\n"));
        const Console length = panel.press("btn_mon_pulse");
        QVERIFY2(length.err.starts_with("mon_pulses_qty: ") && length.err.find("too short") != std::string::npos,
                 length.err.c_str());
        window_goes_on_and_closes(panel);
    }

    void flood_of_ten_thousand_bytes()
    {
        SimProcess sim({"--flood", "10000"});
        Panel panel;
        panel.connect_to(sim.port());
        panel.press("btn_local");
        QStringList shown = panel.text_of("lbl_rx_msg").split(' ');
        QCOMPARE(shown.size(), 40);
        QCOMPARE(shown.mid(0, 5), QStringList({"160", "5", "0", "178", "114"}));
        // Each later read takes the next 40 of the flood, in order.
        int next = 35;
        for (int read = 0; read < 3; ++read) {
            const Console console = panel.press("btn_stop_climb");
            QCOMPARE(console.err, std::string());
            shown = panel.text_of("lbl_rx_msg").split(' ');
            QCOMPARE(shown.size(), 40);
            QCOMPARE(shown.first().toInt(), next % 256);
            next += 40;
        }
        window_goes_on_and_closes(panel);
    }

    void reply_later_than_the_read()
    {
        SimProcess sim({"--delay", "1300"});
        Panel panel;
        panel.connect_to(sim.port());
        QCOMPARE(panel.press("btn_remote").out, std::string("[]\n"));
        QCOMPARE(panel.press("btn_mon_all").out, std::string("[160, 5, 1, 114, 179]\n"));
        window_goes_on_and_closes(panel);
    }

    void line_hung_up_mid_session()
    {
        SimProcess sim({"--hangup-after", "2"});
        Panel panel;
        panel.connect_to(sim.port());
        panel.press("btn_local");
        panel.press("btn_remote");
        const Console lost = capture_console(
            [&] { QTRY_COMPARE_WITH_TIMEOUT(panel.text_of("lbl_status_connection"), QString("No connection"), 5000); });
        QCOMPARE(lines_in(lost.err), std::size_t{1});
        window_goes_on_and_closes(panel);
    }

    void port_names_that_cannot_be_opened_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << "";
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
        QTest::newRow("control character") << QString("1\x01" "2");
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
            const Console console = panel.press(row == std::string("ent_speed") ? "btn_send_speed" : "btn_send_an1");
            QVERIFY2(console.err.find("whole number") != std::string::npos, console.err.c_str());
            QCOMPARE(console.out, std::string());
            QCOMPARE(panel.text_of(row), text);
        }
        QVERIFY(peer.received().empty());
        window_goes_on_and_closes(panel);
    }

    void entry_of_a_hundred_thousand_digits()
    {
        PtyPeer peer;
        Panel panel;
        panel.connect_to(peer);
        peer.write(Bytes(80, 0));
        auto& speed = panel.find<QLineEdit>("ent_speed");
        speed.setMaxLength(200000);
        speed.setText(QString(100000, '9'));
        QCOMPARE(panel.press("btn_send_speed").err, std::string());
        QCOMPARE(speed.text(), QString("20"));
        auto& angle = panel.find<QLineEdit>("ent_an1");
        angle.setMaxLength(200000);
        angle.setText("-" + QString(100000, '7'));
        const Console console = panel.press("btn_send_an1");
        QCOMPARE(console.out.substr(0, 100001), "-" + std::string(100000, '7'));
        QCOMPARE(angle.text(), QString("0"));
        const Bytes wire = peer.received();
        const protocol::Frame speed_20 = protocol::speed_frame(20);
        const protocol::Frame angle_0 = protocol::angle_frame(0);
        Bytes expected(speed_20.begin(), speed_20.end());
        expected.insert(expected.end(), angle_0.begin(), angle_0.end());
        QCOMPARE(wire, expected);
        window_goes_on_and_closes(panel);
    }
};

QTEST_MAIN(FaultTest)
#include "fault_test.moc"
