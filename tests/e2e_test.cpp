// The real window against tovrane-sim running as a process of its own, over
// a real pseudo-terminal: a whole session, then each of the simulator's faults.

#include "support/panel_fixture.hpp"
#include "support/sim_process.hpp"


namespace {

QString list_of(std::initializer_list<int> values)
{
    QStringList parts;
    for (int v : values)
        parts.append(QString::number(v));
    return "[" + parts.join(", ") + "]\n";
}

QString out_of(const Console& console)
{
    return QString::fromStdString(console.out);
}

}  // namespace

class EndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void a_climbing_session()
    {
        SimProcess sim;
        Panel panel;
        QCOMPARE(panel.connect_to(sim.port()).err, std::string());
        QCOMPARE(panel.text_of("lbl_status_connection"), QString("Connected...."));

        QCOMPARE(out_of(panel.press("btn_remote")), list_of({160, 5, 1, 114, 179}));
        panel.type_into("ent_speed", "10");
        QCOMPARE(out_of(panel.press("btn_send_speed")), list_of({160, 2, 10, 133, 240}));
        QCOMPARE(out_of(panel.press("btn_start_climb")), list_of({160, 1, 0, 114, 112}));

        QCOMPARE(out_of(panel.press("btn_mon_speed")), QString("49\n"));
        QCOMPARE(panel.text_of("lbl_speed_msg"), QString("10.0"));

        QTest::qWait(1500);
        const Console length = panel.press("btn_mon_pulse");
        QCOMPARE(length.err, std::string());
        QVERIFY2(panel.text_of("lbl_pulses_msg").toDouble() > 0.0, qPrintable(panel.text_of("lbl_pulses_msg")));
        QVERIFY2(out_of(length).endsWith("\n[]\n"), length.out.c_str());

        QCOMPARE(out_of(panel.press("btn_stop_climb")), list_of({160, 0, 0, 226, 113}));
        QCOMPARE(out_of(panel.press("btn_mon_speed")), QString("250\n"));
        QCOMPARE(panel.text_of("lbl_speed_msg"), QString("0.0"));

        const Panel::Closed closed = panel.close_with();
        QCOMPARE(closed.exit_code, 0);
        QCOMPARE(closed.console.out, std::string("Closing Tovrane serial\n"));

        const QString log = sim.log("set speed 10");
        QVERIFY2(log.contains("remote mode") && log.contains("start") && log.contains("monitor length"),
                 qPrintable(log));
    }

    void silent_controller()
    {
        SimProcess sim({"--silent"});
        Panel panel;
        panel.connect_to(sim.port());
        const Console local = panel.press("btn_local");
        QCOMPARE(local.out, std::string("[]\n"));
        QCOMPARE(local.err, std::string());
        const Console speed = panel.press("btn_mon_speed");
        QVERIFY2(speed.err.starts_with("mon_speed: ") && speed.err.find("too short") != std::string::npos,
                 speed.err.c_str());
        QCOMPARE(panel.text_of("lbl_speed_msg"), QString("0.0"));
    }

    void late_reply_shows_up_in_the_next_read()
    {
        SimProcess sim({"--delay", "1500"});
        Panel panel;
        panel.connect_to(sim.port());
        QCOMPARE(panel.press("btn_local").out, std::string("[]\n"));
        QCOMPARE(out_of(panel.press("btn_mon_all")), list_of({160, 5, 0, 178, 114}));
        QCOMPARE(panel.text_of("lbl_rx_msg"), QString("160 5 0 178 114"));
    }

    void flood_is_read_forty_bytes_at_a_time()
    {
        SimProcess sim({"--flood", "100"});
        Panel panel;
        panel.connect_to(sim.port());
        panel.press("btn_local");
        const QStringList first = panel.text_of("lbl_rx_msg").split(' ');
        QCOMPARE(first.size(), 40);
        QCOMPARE(first.mid(0, 6), QStringList({"160", "5", "0", "178", "114", "0"}));
        panel.press("btn_mon_all");
        const QStringList second = panel.text_of("lbl_rx_msg").split(' ');
        QCOMPARE(second.size(), 40);
        QCOMPARE(second.first(), QString("35"));  // the flood goes on where the last read stopped
        QCOMPARE(second.last(), QString("74"));
    }

    void short_replies()
    {
        SimProcess sim({"--short"});
        Panel panel;
        panel.connect_to(sim.port());
        const Console speed = panel.press("btn_mon_speed");
        QVERIFY2(speed.err.starts_with("mon_speed: ") && speed.err.find("3 bytes") != std::string::npos,
                 speed.err.c_str());
        QCOMPARE(out_of(panel.press("btn_local")), list_of({160, 5, 0}));
    }

    void controller_hangs_up_mid_session()
    {
        SimProcess sim({"--hangup-after", "1"});
        Panel panel;
        panel.connect_to(sim.port());
        QCOMPARE(out_of(panel.press("btn_local")), list_of({160, 5, 0, 178, 114}));
        const Console lost = capture_console(
            [&] { QTRY_COMPARE_WITH_TIMEOUT(panel.text_of("lbl_status_connection"), QString("No connection"), 5000); });
        QVERIFY2(lost.err.find("lost") != std::string::npos
                     && std::count(lost.err.begin(), lost.err.end(), '\n') == 1,
                 lost.err.c_str());
        const Console next = panel.press("btn_start_climb");
        QVERIFY2(next.err.find("not open") != std::string::npos, next.err.c_str());
    }
};

QTEST_MAIN(EndToEndTest)
#include "e2e_test.moc"
