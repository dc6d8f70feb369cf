// Monitor speed and Monitor length in the real window, against a controller
// played by a pseudo-terminal peer.

#include "protocol/protocol.hpp"
#include "support/panel_fixture.hpp"
#include "support/reading_table.hpp"
#include "support/replies.hpp"

#include <QElapsedTimer>

// Presses the window's speed and length buttons and checks the whole round trip: the frame the
// peer received, the printed byte, the error output and the labels. The tests share no state,
// since each makes its own PtyPeer and Panel. Where a reply is wanted, it is set up before the
// press, and the future yields the received frame afterwards. Slots ending in _data supply the
// rows for the test of the same name.
class ReadoutTest : public QObject {
    Q_OBJECT

private slots:
    void speed_readout_data()
    {
        QTest::addColumn<int>("byte");
        QTest::addColumn<QString>("shown");
        // The row is named by the byte in decimal, so a failure names its reading and one case can
        // be run alone.
        for (const ReadingCase& reading : speed_cases)
            QTest::addRow("%d", reading.byte) << reading.byte << reading.shown;
    }

    void speed_readout()
    {
        QFETCH(int, byte);
        QFETCH(QString, shown);
        PtyPeer peer;
        Panel panel;
        panel.connect_to(peer);
        // Neither marker is a reading: "stale" has to be replaced by the press, while "untouched"
        // has to survive it.
        panel.find<QLabel>("lbl_speed_msg").setText("stale");
        panel.find<QLabel>("lbl_rx_msg").setText("untouched");
        auto frame = peer.answer(4, reading_reply(0x07, static_cast<std::uint8_t>(byte), true));
        const Console console = panel.press("btn_mon_speed");
        QCOMPARE(frame.get(), bytes_of(protocol::monitor_speed_frame));
        // The console gets the raw byte, while the label gets the converted value from the table.
        QCOMPARE(console.out, std::to_string(byte) + "\n");
        QCOMPARE(console.err, std::string());
        QCOMPARE(panel.text_of("lbl_speed_msg"), shown);
        QCOMPARE(panel.text_of("lbl_rx_msg"), QString("untouched"));
    }

    void length_readout_data()
    {
        QTest::addColumn<int>("byte");
        QTest::addColumn<QString>("shown");
        for (const ReadingCase& reading : length_cases)
            QTest::addRow("%d", reading.byte) << reading.byte << reading.shown;
    }

    void length_readout()
    {
        QFETCH(int, byte);
        QFETCH(QString, shown);
        PtyPeer peer;
        Panel panel;
        panel.connect_to(peer);
        // Unlike speed, a length reading ends by emptying this label, because its second read
        // finds nothing; old text here proves the label was written.
        panel.find<QLabel>("lbl_rx_msg").setText("earlier reply");
        auto frame = peer.answer(4, reading_reply(0x05, static_cast<std::uint8_t>(byte), true));
        const Console console = panel.press("btn_mon_pulse");
        QCOMPARE(frame.get(), bytes_of(protocol::monitor_length_frame));
        // The byte, then the second read, which finds nothing more.
        QCOMPARE(console.out, std::to_string(byte) + "\n[]\n");
        QCOMPARE(console.err, std::string());
        QCOMPARE(panel.text_of("lbl_pulses_msg"), shown);
        QCOMPARE(panel.text_of("lbl_rx_msg"), QString());
    }

    void length_reading_takes_two_reads()
    {
        PtyPeer peer;
        Panel panel;
        panel.connect_to(peer);
        auto frame = peer.answer(4, reading_reply(0x05, 100));
        QElapsedTimer timer;
        timer.start();
        const Console console = panel.press("btn_mon_pulse");
        const qint64 wall = timer.elapsed();
        QCOMPARE(frame.get(), bytes_of(protocol::monitor_length_frame));
        QCOMPARE(console.out, std::string("100\n[]\n"));
        QCOMPARE(panel.text_of("lbl_pulses_msg"), QString("8.2"));
        // The lower bound makes the press last through both reads, although the reply satisfies
        // the first; the upper bound leaves 1420 ms for a loaded machine.
        QVERIFY2(wall >= 2080 && wall < 3500, qPrintable(QString::number(wall)));
        qInfo("one length reading with a short reply: %lld ms", wall);
    }

    void stale_bytes_are_dropped_for_speed_but_taken_for_length()
    {
        PtyPeer peer;
        Panel panel;
        panel.connect_to(peer);
        // Monitor all gets 45 bytes: 40 are read, 5 stay behind, the fourth of them 16.
        Bytes long_reply(40, 1);
        // The 16 sits at index 3, where a reading's reply carries its value, so leftovers taken
        // for a reply show up as 16 and not as the fresh 100.
        const Bytes leftover{9, 9, 9, 16, 9};
        long_reply.insert(long_reply.end(), leftover.begin(), leftover.end());
        auto all = peer.answer(3, long_reply);
        panel.press("btn_mon_all");
        QCOMPARE(all.get(), bytes_of(protocol::monitor_all_frame));

        auto speed = peer.answer(4, reading_reply(0x07, 100));
        const Console speed_console = panel.press("btn_mon_speed");
        QCOMPARE(speed.get(), bytes_of(protocol::monitor_speed_frame));
        QCOMPARE(speed_console.out, std::string("100\n"));
        QCOMPARE(panel.text_of("lbl_speed_msg"), QString("4.9"));

        // The speed reading dropped the first leftovers, so Monitor all has to leave five new ones
        // before length is tried.
        auto all_again = peer.answer(3, long_reply);
        panel.press("btn_mon_all");
        all_again.get();
        auto length = peer.answer(4, reading_reply(0x05, 100));
        // Only the first line of this output is compared below; what the second read prints is
        // left open.
        const Console length_console = panel.press("btn_mon_pulse");
        length.get();
        // The stale 16 is taken for the reading: 16 pulses are 1.3 m.
        QCOMPARE(length_console.out.substr(0, 3), std::string("16\n"));
        QCOMPARE(panel.text_of("lbl_pulses_msg"), QString("1.3"));
    }

    void short_replies_change_nothing_data()
    {
        QTest::addColumn<QByteArray>("button");
        QTest::addColumn<QByteArray>("readout");
        QTest::addColumn<Bytes>("reply");
        QTest::newRow("speed, none") << QByteArray("btn_mon_speed") << QByteArray("lbl_speed_msg") << Bytes{};
        // Three bytes stop just short of the fourth, which holds the value.
        QTest::newRow("speed, three bytes") << QByteArray("btn_mon_speed") << QByteArray("lbl_speed_msg")
                                            << Bytes{0xC2, 0x07, 0x01};
        QTest::newRow("length, none") << QByteArray("btn_mon_pulse") << QByteArray("lbl_pulses_msg") << Bytes{};
        QTest::newRow("length, three bytes") << QByteArray("btn_mon_pulse") << QByteArray("lbl_pulses_msg")
                                             << Bytes{0xC2, 0x05, 0x01};
    }

    void short_replies_change_nothing()
    {
        QFETCH(QByteArray, button);
        QFETCH(QByteArray, readout);
        QFETCH(Bytes, reply);
        PtyPeer peer;
        Panel panel;
        panel.connect_to(peer);
        // 7.7 differs from the initial 0.0, so a reset to zero would be noticed as well as a wrong
        // reading.
        panel.find<QLabel>(readout).setText("7.7");
        // This holds for length too: a short first reply must end the action before the step that
        // empties the label.
        panel.find<QLabel>("lbl_rx_msg").setText("untouched");
        auto frame = peer.answer(4, reply);
        const Console console = panel.press(button);
        // Only the size is compared, as the same body serves both buttons; it shows that the
        // request went out whole.
        QCOMPARE(frame.get().size(), std::size_t{4});
        QCOMPARE(console.out, std::string());
        const std::string action = button == "btn_mon_speed" ? "mon_speed: " : "mon_pulses_qty: ";
        // The error must be a single line that starts with the action's own name.
        QVERIFY2(console.err.starts_with(action) && console.err.find("too short") != std::string::npos
                     && std::count(console.err.begin(), console.err.end(), '\n') == 1,
                 console.err.c_str());
        QCOMPARE(panel.text_of(readout), QString("7.7"));
        QCOMPARE(panel.text_of("lbl_rx_msg"), QString("untouched"));
    }

    void not_connected_sends_nothing_and_changes_nothing()
    {
        PtyPeer peer;
        Panel panel;
        // Both buttons are pressed on one unconnected panel, and the labels are checked after the
        // second, so neither press may alter either readout.
        for (const char* button : {"btn_mon_speed", "btn_mon_pulse"}) {
            const Console console = panel.press(button);
            QVERIFY2(console.err.find("not open") != std::string::npos, console.err.c_str());
            QCOMPARE(console.out, std::string());
        }
        QCOMPARE(panel.text_of("lbl_speed_msg"), QString("0.0"));
        QCOMPARE(panel.text_of("lbl_pulses_msg"), QString("0.0"));
        QVERIFY(peer.received().empty());
    }
};

// The labels and buttons need the application object this macro creates. The moc output is
// included after it because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(ReadoutTest)
#include "readout_test.moc"
