// The real window against tovrane-sim running as a process of its own, over
// a real pseudo-terminal: a whole session with replies at the line's pace, as
// a USB adapter hands them over in chunks, and written at once. The
// simulator's faults are in fault_test.

#include "support/panel_fixture.hpp"
#include "support/sim_process.hpp"

#include <QElapsedTimer>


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
    void a_climbing_session_data()
    {
        QTest::addColumn<QStringList>("line");
        QTest::newRow("paced at 9600 baud") << QStringList{};
        QTest::newRow("through a USB adapter, 16 ms chunks") << QStringList{"--chunk-ms", "16"};
        QTest::newRow("not paced") << QStringList{"--no-pacing"};
    }

    void a_climbing_session()
    {
        QFETCH(QStringList, line);
        SimProcess sim(line);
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

    // A full reply ends the read at its 40th byte, not at the read's deadline.
    void forty_byte_reply_returns_as_soon_as_it_is_in_data()
    {
        QTest::addColumn<QStringList>("line");
        QTest::newRow("paced at 9600 baud") << QStringList{};
        QTest::newRow("through a USB adapter, 16 ms chunks") << QStringList{"--chunk-ms", "16"};
    }

    void forty_byte_reply_returns_as_soon_as_it_is_in()
    {
        QFETCH(QStringList, line);
        SimProcess sim(line + QStringList{"--flood", "35"});
        Panel panel;
        panel.connect_to(sim.port());
        QElapsedTimer timer;
        timer.start();
        const Console local = panel.press("btn_local");
        const qint64 wall = timer.elapsed();
        QCOMPARE(panel.text_of("lbl_rx_msg").split(' ').size(), 40);
        QVERIFY2(local.out.starts_with("[160, 5, 0, 178, 114, 0, 1, 2, "), local.out.c_str());
        // The 0.1 s wait, then 41.7 ms of bytes that mostly came during it, plus a chunk or two.
        QVERIFY2(wall >= 100 && wall < 600, qPrintable(QString::number(wall)));
        qInfo("40-byte reply: %lld ms from the press to the end of the read", wall);
    }
};

QTEST_MAIN(EndToEndTest)
#include "e2e_test.moc"
