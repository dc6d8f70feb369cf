// tovrane-ctl as a technician runs it: a process of its own, against a
// controller played by a pseudo-terminal peer and against tovrane-sim.

#include "support/open_counter.hpp"
#include "support/pty_peer.hpp"
#include "support/replies.hpp"
#include "support/sim_process.hpp"

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <csignal>

using Exchanges = std::vector<PtyPeer::Exchange>;

namespace {

struct Ran {
    int exit_code;
    QString out;
    QString err;
};

void start_ctl(QProcess& ctl, const QStringList& arguments)
{
    ctl.start(QStringLiteral(TOVRANE_CTL_PATH), arguments);
    if (!ctl.waitForStarted(5000))
        throw std::runtime_error("tovrane-ctl did not start");
}

Ran finish(QProcess& ctl, int timeout_ms = 30000)
{
    if (!ctl.waitForFinished(timeout_ms)) {
        ctl.kill();
        ctl.waitForFinished();
        return {-1, {}, "tovrane-ctl did not end"};
    }
    return {ctl.exitStatus() == QProcess::NormalExit ? ctl.exitCode() : -1,
            QString::fromLocal8Bit(ctl.readAllStandardOutput()), QString::fromLocal8Bit(ctl.readAllStandardError())};
}

Ran ctl(const QStringList& arguments)
{
    QProcess process;
    start_ctl(process, arguments);
    return finish(process);
}

QStringList on_port(const QString& port, const QStringList& commands)
{
    return QStringList{"--port", port} + commands;
}

Bytes concatenated(const std::vector<Bytes>& frames)
{
    Bytes all;
    for (const Bytes& frame : frames)
        all.insert(all.end(), frame.begin(), frame.end());
    return all;
}

const QRegularExpression sample_line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z,(\d+\.\d)?,(\d+\.\d)?$)");

}  // namespace

class CtlTest : public QObject {
    Q_OBJECT

private slots:
    void each_command_sends_its_frame_and_prints_what_the_panel_prints_data()
    {
        QTest::addColumn<QStringList>("commands");
        QTest::addColumn<Exchanges>("exchanges");
        QTest::addColumn<Bytes>("wire");
        QTest::addColumn<QString>("out");
        const Bytes echo = bytes_of(protocol::local_mode_frame);
        auto echoed = [](const Bytes& frame) { return Exchanges{{frame.size(), frame}}; };
        QTest::newRow("local") << QStringList{"local"} << echoed(echo) << echo << "[160, 5, 0, 178, 114]\n";
        for (auto [command, frame] : {std::pair{"remote", bytes_of(protocol::remote_mode_frame)},
                                      {"start", bytes_of(protocol::start_frame)},
                                      {"stop", bytes_of(protocol::stop_frame)}})
            QTest::newRow(command) << QStringList{command} << Exchanges{{5, {}}} << frame << "[]\n";
        QTest::newRow("speed 12") << QStringList{"speed", "12"} << echoed(protocol::speed_frame(12))
                                  << protocol::speed_frame(12) << "[160, 2, 12, 135, 112]\n";
        QTest::newRow("angle 55, blanks and sign") << QStringList{"angle", " +55 "} << Exchanges{{5, {1}}}
                                                   << protocol::angle_frame(55) << "[1]\n";
        QTest::newRow("monitor-all") << QStringList{"monitor-all"} << Exchanges{{3, {192, 1, 1, 12, 0, 9, 40, 45}}}
                                     << bytes_of(protocol::monitor_all_frame) << "[192, 1, 1, 12, 0, 9, 40, 45]\n";
        QTest::newRow("monitor-speed") << QStringList{"monitor-speed"}
                                       << Exchanges{{4, reading_reply(speed_code, 41)}}
                                       << bytes_of(protocol::monitor_speed_frame) << "41\nspeed 12.0 m/min\n";
        QTest::newRow("monitor-speed, stopped") << QStringList{"monitor-speed"}
                                                << Exchanges{{4, reading_reply(speed_code, 250)}}
                                                << bytes_of(protocol::monitor_speed_frame) << "250\nspeed 0.0 m/min\n";
        QTest::newRow("monitor-length") << QStringList{"monitor-length"}
                                        << Exchanges{{4, reading_reply(length_code, 9)}}
                                        << bytes_of(protocol::monitor_length_frame) << "9\nlength 0.7 m\n[]\n";
    }

    void each_command_sends_its_frame_and_prints_what_the_panel_prints()
    {
        QFETCH(QStringList, commands);
        QFETCH(Exchanges, exchanges);
        QFETCH(Bytes, wire);
        QFETCH(QString, out);
        PtyPeer peer;
        auto frames = peer.answer_each(exchanges);
        const Ran ran = ctl(on_port(peer.slave_path(), commands));
        QCOMPARE(concatenated(frames.get()), wire);
        QCOMPARE(ran.out, out);
        QCOMPARE(ran.err, QString());
        QCOMPARE(ran.exit_code, 0);
    }

    void a_sequence_runs_in_order_over_one_connection()
    {
        PtyPeer peer;
        OpenCounter opened(peer.slave_path());
        const Bytes remote = bytes_of(protocol::remote_mode_frame);
        auto frames = peer.answer_each({{5, remote},
                                        {5, protocol::speed_frame(12)},
                                        {5, bytes_of(protocol::start_frame)},
                                        {4, reading_reply(speed_code, 41)},
                                        {5, bytes_of(protocol::stop_frame)}});
        const Ran ran = ctl(on_port(peer.slave_path(), {"remote", "speed", "12", "start", "monitor-speed", "stop"}));
        QCOMPARE(ran.exit_code, 0);
        QCOMPARE(ran.out, QString("[160, 5, 1, 114, 179]\n[160, 2, 12, 135, 112]\n[160, 1, 0, 114, 112]\n41\n"
                                  "speed 12.0 m/min\n[160, 0, 0, 226, 113]\n"));
        QCOMPARE(frames.get(), (std::vector<Bytes>{remote, protocol::speed_frame(12), bytes_of(protocol::start_frame),
                                                   bytes_of(protocol::monitor_speed_frame),
                                                   bytes_of(protocol::stop_frame)}));
        QCOMPARE(opened.opens(), 1);
    }

    void limited_values_are_sent_at_their_limit_and_said_data()
    {
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<Bytes>("wire");
        QTest::addColumn<QString>("said");
        QTest::newRow("speed 25") << QStringList{"speed", "25"} << protocol::speed_frame(20)
                                  << "speed 25 is above 20: sent 20\n";
        QTest::newRow("speed -3") << QStringList{"speed", "-3"} << protocol::speed_frame(0)
                                  << "speed -3 is below 0: sent 0\n";
        QTest::newRow("angle of 25 digits") << QStringList{"angle", "9999999999999999999999999"}
                                            << protocol::angle_frame(65)
                                            << "angle 9999999999999999999999999 is above 65: sent 65\n";
        QTest::newRow("angle 65 as it is") << QStringList{"angle", "65"} << protocol::angle_frame(65) << "";
    }

    void limited_values_are_sent_at_their_limit_and_said()
    {
        QFETCH(QStringList, command);
        QFETCH(Bytes, wire);
        QFETCH(QString, said);
        PtyPeer peer;
        auto frames = peer.answer_each({{5, {}}});
        const Ran ran = ctl(on_port(peer.slave_path(), command));
        QCOMPARE(concatenated(frames.get()), wire);
        QCOMPARE(ran.err, said);
        QCOMPARE(ran.exit_code, 0);
    }

    void speed_drops_stale_input_and_length_takes_it()
    {
        // Monitor all gets 45 bytes: 40 are read, 5 stay behind, the fourth of them 16.
        Bytes long_reply(40, 1);
        for (std::uint8_t stale : {9, 9, 9, 16, 9})
            long_reply.push_back(stale);
        PtyPeer peer;
        auto frames = peer.answer_each({{3, long_reply}, {4, reading_reply(speed_code, 100)},
                                        {3, long_reply}, {4, reading_reply(length_code, 100)}});
        const Ran ran = ctl(on_port(peer.slave_path(), {"monitor-all", "monitor-speed", "monitor-all", "monitor-length"}));
        QCOMPARE(frames.get().size(), std::size_t{4});
        const QStringList lines = ran.out.split('\n');
        QCOMPARE(lines.mid(1, 2), QStringList({"100", "speed 4.9 m/min"}));
        // The stale 16 is taken for the length: 16 pulses are 1.3 m.
        QCOMPARE(lines.mid(4, 2), QStringList({"16", "length 1.3 m"}));
        QCOMPARE(ran.exit_code, 0);
    }

    void a_short_reply_fails_and_the_rest_is_not_sent()
    {
        PtyPeer peer;
        auto frames = peer.answer_each({{4, {0xC2, 0x07, 0x01}}});
        const Ran ran = ctl(on_port(peer.slave_path(), {"monitor-speed", "local"}));
        QCOMPARE(ran.exit_code, 1);
        QCOMPARE(ran.out, QString());
        QCOMPARE(ran.err, QString("monitor-speed: reply too short for a reading: 3 bytes, [194, 7, 1]\n"));
        QCOMPARE(concatenated(frames.get()), bytes_of(protocol::monitor_speed_frame));
        QVERIFY(peer.received(std::chrono::milliseconds(300)).empty());
    }

    void usage_errors_exit_2_and_send_nothing_data()
    {
        QTest::addColumn<bool>("with_port");
        QTest::addColumn<QStringList>("commands");
        QTest::addColumn<QString>("said");
        QTest::newRow("no port") << false << QStringList{"local"} << "no --port given";
        QTest::newRow("no command") << true << QStringList{} << "no command given";
        QTest::newRow("a bad number after good commands") << true << QStringList{"remote", "speed", "5.5"}
                                                          << "speed: '5.5' is not a whole number";
        QTest::newRow("a number missing") << true << QStringList{"angle"} << "angle needs a whole number";
        QTest::newRow("unknown command") << true << QStringList{"local", "jump"} << "unknown command 'jump'";
        QTest::newRow("unknown option") << true << QStringList{"--bogus"} << "Unknown option 'bogus'";
        QTest::newRow("a bad interval") << true << QStringList{"watch", "--interval", "soon"}
                                        << "watch --interval: 'soon'";
        QTest::newRow("a bad count") << true << QStringList{"watch", "--count", "0"} << "watch --count: '0'";
    }

    void usage_errors_exit_2_and_send_nothing()
    {
        QFETCH(bool, with_port);
        QFETCH(QStringList, commands);
        QFETCH(QString, said);
        PtyPeer peer;
        const Ran ran = ctl(with_port ? on_port(peer.slave_path(), commands) : commands);
        QCOMPARE(ran.exit_code, 2);
        QCOMPARE(ran.out, QString());
        QVERIFY2(ran.err.startsWith("tovrane-ctl: ") && ran.err.contains(said)
                     && ran.err.contains("Usage: tovrane-ctl"),
                 qPrintable(ran.err));
        QVERIFY(peer.received().empty());
    }

    void a_port_that_cannot_be_opened_exits_1()
    {
        const Ran ran = ctl(on_port("/dev/tovrane-none", {"local"}));
        QCOMPARE(ran.exit_code, 1);
        QCOMPARE(ran.err, QString("connect: cannot open serial port \"/dev/tovrane-none\": No such file or directory\n"));
    }

    void help_version_and_the_list_of_ports()
    {
        const Ran help = ctl({"--help"});
        QCOMPARE(help.exit_code, 0);
        QVERIFY2(help.out.startsWith("Usage: tovrane-ctl [options] COMMAND") && help.out.contains("monitor-length")
                     && help.out.contains("watch [--interval SECONDS] [--count N]"),
                 qPrintable(help.out));
        const Ran version = ctl({"--version"});
        QCOMPARE(version.exit_code, 0);
        QCOMPARE(version.out, QString("tovrane-ctl " TOVRANE_VERSION "\n"));
        const Ran ports = ctl({"--list-ports"});
        QCOMPARE(ports.exit_code, 0);
        qInfo("--list-ports printed: %s", qPrintable(ports.out + ports.err));
    }

    void a_script_against_the_simulator()
    {
        SimProcess sim;
        const Ran ran = ctl(on_port(sim.port(), {"remote", "speed", "12", "start", "monitor-speed", "monitor-all", "stop",
                                                 "monitor-speed"}));
        QCOMPARE(ran.exit_code, 0);
        QCOMPARE(ran.err, QString());
        const QStringList lines = ran.out.split('\n');
        QCOMPARE(lines.mid(0, 5), QStringList({"[160, 5, 1, 114, 179]", "[160, 2, 12, 135, 112]",
                                               "[160, 1, 0, 114, 112]", "41", "speed 12.0 m/min"}));
        QVERIFY2(lines.at(5).startsWith("[192, 1, 1, 12, 0, "), qPrintable(lines.at(5)));
        QCOMPARE(lines.mid(6), QStringList({"[160, 0, 0, 226, 113]", "250", "speed 0.0 m/min", ""}));
    }

    void watch_records_samples_at_the_interval()
    {
        SimProcess sim;
        QCOMPARE(ctl(on_port(sim.port(), {"remote", "speed", "12", "start"})).exit_code, 0);
        const Ran ran = ctl(on_port(sim.port(), {"watch", "--count", "3", "--interval", "2"}));
        QCOMPARE(ran.exit_code, 0);
        QCOMPARE(ran.err, QString());
        const QStringList lines = ran.out.split('\n');
        QCOMPARE(lines.size(), 5);  // header, three samples, and the end of the last line
        QCOMPARE(lines.first(), QString("time,speed_m_min,length_m"));
        QList<QDateTime> started;
        QList<double> lengths;
        for (const QString& line : lines.mid(1, 3)) {
            QVERIFY2(sample_line.match(line).hasMatch(), qPrintable(line));
            const QStringList fields = line.split(',');
            started.append(QDateTime::fromString(fields[0], Qt::ISODateWithMs));
            QCOMPARE(fields[1], QString("12.0"));
            lengths.append(fields[2].toDouble());
        }
        for (int i = 1; i < 3; ++i) {
            // Two exchanges make a sample 2.2 s long, so an interval of 2 s runs them back to back.
            const qint64 gap = started[i - 1].msecsTo(started[i]);
            QVERIFY2(gap >= 1900 && gap <= 2700, qPrintable(QString::number(gap)));
            // 12 m/min is 0.2 m a second; pulses of 0.082 m and the count's rounding allow 0.2 m either way.
            const double grown = lengths[i] - lengths[i - 1];
            QVERIFY2(qAbs(grown - 0.2 * gap / 1000.0) <= 0.2, qPrintable(QString::number(grown)));
        }
    }

    void an_unanswered_sample_leaves_its_fields_empty_and_the_watch_goes_on()
    {
        SimProcess sim({"--silent"});
        const Ran ran = ctl(on_port(sim.port(), {"watch", "--count", "2", "--interval", "0"}));
        QCOMPARE(ran.exit_code, 0);
        const QStringList lines = ran.out.split('\n');
        QCOMPARE(lines.size(), 4);
        for (const QString& line : lines.mid(1, 2))
            QVERIFY2(sample_line.match(line).hasMatch() && line.endsWith(",,"), qPrintable(line));
        QCOMPARE(ran.err.count("watch: speed: reply too short for a reading: 0 bytes, []\n"), 2);
        QCOMPARE(ran.err.count("watch: length: reply too short for a reading: 0 bytes, []\n"), 2);
    }

    void sigterm_ends_a_watch_with_whole_lines_and_no_gui_library()
    {
        SimProcess sim;
        QProcess watch;
        start_ctl(watch, on_port(sim.port(), {"watch", "--interval", "0"}));
        QTRY_VERIFY_WITH_TIMEOUT(watch.canReadLine(), 5000);
        QFile maps(QStringLiteral("/proc/%1/maps").arg(watch.processId()));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        const QString mapped = QString::fromLocal8Bit(maps.readAll());
        QVERIFY(mapped.contains("libQt6SerialPort"));
        for (const char* gui : {"libQt6Gui", "libQt6Widgets", "libX11", "libxcb", "libEGL", "libGL"})
            QVERIFY2(!mapped.contains(gui), gui);

        // Well inside the first sample's readings.
        QTest::qWait(1500);
        ::kill(static_cast<pid_t>(watch.processId()), SIGTERM);
        const Ran ran = finish(watch, 5000);
        QCOMPARE(ran.exit_code, 0);
        QVERIFY2(ran.out.endsWith('\n'), qPrintable(ran.out));
        const QStringList lines = ran.out.trimmed().split('\n');
        QVERIFY2(lines.size() >= 2, qPrintable(ran.out));
        for (const QString& line : lines.mid(1))
            QVERIFY2(sample_line.match(line).hasMatch(), qPrintable(line));
        QCOMPARE(ran.err, QString());
    }

    void a_lost_controller_ends_the_run_with_1()
    {
        SimProcess sim({"--hangup-after", "1"});
        const Ran ran = ctl(on_port(sim.port(), {"local", "monitor-all", "monitor-all", "stop"}));
        QCOMPARE(ran.exit_code, 1);
        QVERIFY2(ran.out.startsWith("[160, 5, 0, 178, 114]\n"), qPrintable(ran.out));
        QVERIFY2(ran.err.contains(" lost: the device was unplugged or hung up")
                     && ran.err.contains("monitor-all: ") && !ran.err.contains("stop: "),
                 qPrintable(ran.err));
    }
};

QTEST_GUILESS_MAIN(CtlTest)
#include "ctl_test.moc"
