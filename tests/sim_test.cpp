// tovrane-sim on its own, driven by this test over the device it names.

#include "protocol/crc16.hpp"
#include "protocol/protocol.hpp"
#include "support/sim_process.hpp"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

using protocol::Frame;

namespace {

// The panel's end of the line, opened like a serial port.
class Terminal {
public:
    // O_NOCTTY keeps the device from becoming the controlling terminal of the test process.
    explicit Terminal(const QString& path) : fd_(::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY))
    {
        // Throwing here means the destructor does not run, so no close is tried on the invalid
        // descriptor.
        if (fd_ < 0)
            throw std::runtime_error("cannot open " + path.toStdString());
        termios raw{};
        tcgetattr(fd_, &raw);
        // Without raw mode the terminal layer would hold input back until a newline, translate
        // some bytes and echo others back to the simulator, which breaks a binary protocol.
        cfmakeraw(&raw);
        tcsetattr(fd_, TCSANOW, &raw);
    }
    ~Terminal() { ::close(fd_); }

    // A short write fails the comparison as well, since a partial frame would make the later
    // checks meaningless.
    void send(const Frame& bytes) { QCOMPARE(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

    // Reads until `count` bytes came or the line stayed quiet for `quiet` ms.
    Frame receive(std::size_t count, int quiet = 1000)
    {
        Frame bytes;
        pollfd line{fd_, POLLIN, 0};
        // The quiet time starts again with each piece, so a slow reply may take longer than
        // `quiet` in total. When it runs out, the caller gets the shorter frame and its comparison
        // fails.
        while (bytes.size() < count && poll(&line, 1, quiet) > 0) {
            std::uint8_t chunk[256];
            // Never reads past `count`; bytes beyond it stay in the line and turn up in the next
            // receive.
            const ssize_t n = ::read(fd_, chunk, std::min(sizeof chunk, count - bytes.size()));
            // The other end has hung up or the read failed: what came so far is returned.
            if (n <= 0)
                break;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }

    // The same, with the time each piece arrived, in ms from the first.
    struct Piece {
        // Bytes taken by one read, which may be several when the reader was late.
        std::size_t bytes;
        double at_ms;
    };
    // Returns one piece per read, not per byte, so callers must add up the sizes to know how much
    // came.
    std::vector<Piece> receive_timed(std::size_t count)
    {
        std::vector<Piece> pieces;
        std::size_t total = 0;
        std::chrono::steady_clock::time_point first;
        pollfd line{fd_, POLLIN, 0};
        while (total < count && poll(&line, 1, 1000) > 0) {
            std::uint8_t chunk[256];
            const ssize_t n = ::read(fd_, chunk, std::min(sizeof chunk, count - total));
            if (n <= 0)
                break;
            // Taken after the read returns, so a busy machine can make a time late but not early.
            const auto now = std::chrono::steady_clock::now();
            if (pieces.empty())
                first = now;
            pieces.push_back({static_cast<std::size_t>(n), std::chrono::duration<double, std::milli>(now - first).count()});
            total += static_cast<std::size_t>(n);
            // Kept as an absolute time, so that a test can measure from its own starting point,
            // such as the moment of sending, rather than from the first piece.
            last_ = now;
        }
        return pieces;
    }
    // Meaningful only after receive_timed has got at least one piece; receive does not set it.
    std::chrono::steady_clock::time_point last_arrival() const { return last_; }

    // reply_bytes must be the exact length of the reply: too small leaves a rest for the next
    // exchange, too large waits out the quiet time.
    Frame exchange(const Frame& frame, std::size_t reply_bytes)
    {
        send(frame);
        return receive(reply_bytes);
    }

private:
    int fd_;
    std::chrono::steady_clock::time_point last_;
};

Frame fixed(std::span<const std::uint8_t> frame)
{
    return Frame(frame.begin(), frame.end());
}

// Appends the checksum high byte first, as the frames carry it: 0xE271 would go out as e2 71. The
// body is taken by value, so the caller's frame stays as it was.
Frame closed(Frame body)
{
    const std::uint16_t crc = protocol::crc16_modbus(body);
    body.push_back(static_cast<std::uint8_t>(crc >> 8));
    body.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return body;
}

}  // namespace

// Each test starts a simulator process of its own, so modes, set-points and counts do not carry
// over. Most open its port with a Terminal, exchange frames and compare the bytes; some also look
// in the simulator's log, or at its exit code and messages.
class SimTest : public QObject {
    Q_OBJECT

private slots:
    void answers_every_frame_kind_with_a_checksum()
    {
        SimProcess sim;
        Terminal line(sim.port());
        QCOMPARE(line.exchange(fixed(protocol::local_mode_frame), 5), fixed(protocol::local_mode_frame));
        // Before a start the speed answer is 250; the same value must be back after the stop
        // below.
        QCOMPARE(line.exchange(fixed(protocol::monitor_speed_frame), 6), closed({0xC2, 0x07, 0x01, 250}));
        QCOMPARE(line.exchange(fixed(protocol::monitor_length_frame), 6), closed({0xC2, 0x05, 0x01, 0}));
        QCOMPARE(line.exchange(fixed(protocol::monitor_all_frame), 8), closed({0xC0, 0, 0, 0, 0, 0}));
        // Remote mode has to come before the set-points and the start, which local mode would echo
        // but ignore.
        QCOMPARE(line.exchange(fixed(protocol::remote_mode_frame), 5), fixed(protocol::remote_mode_frame));
        QCOMPARE(line.exchange(protocol::speed_frame(10), 5), protocol::speed_frame(10));
        QCOMPARE(line.exchange(protocol::angle_frame(55), 5), protocol::angle_frame(55));
        QCOMPARE(line.exchange(fixed(protocol::start_frame), 5), fixed(protocol::start_frame));
        // Speed 10 m/min is a pulse every 0.082 m / (10 m/min) = 0.49 s.
        QCOMPARE(line.exchange(fixed(protocol::monitor_speed_frame), 6), closed({0xC2, 0x07, 0x01, 49}));
        // The first five bytes hold the speed of 10 and the angle of 55 set above. The sixth is
        // left open, so the whole reply is not compared with a fixed frame.
        const Frame status = line.exchange(fixed(protocol::monitor_all_frame), 8);
        QCOMPARE(Frame(status.begin(), status.begin() + 5), Frame({0xC0, 1, 1, 10, 55}));
        // The checksum is worked out again over the reply's own first six bytes, which covers the
        // open one too.
        QCOMPARE(status, closed(Frame(status.begin(), status.begin() + 6)));
        QCOMPARE(line.exchange(fixed(protocol::stop_frame), 5), fixed(protocol::stop_frame));
        QCOMPARE(line.exchange(fixed(protocol::monitor_speed_frame), 6), closed({0xC2, 0x07, 0x01, 250}));

        const QString log = sim.log("a0 00 00 e2 71  stop");
        for (const char* meaning : {"a0 05 00 b2 72  local mode", "a0 02 0a", "set speed 10", "set angle 55",
                                    "start", "stop", "monitor all", "monitor speed", "monitor length"})
            QVERIFY2(log.contains(meaning), qPrintable(meaning + QString(" missing from:\n") + log));
        // Each frame with when it came: ms since the start, then the wall clock.
        QVERIFY2(log.contains(QRegularExpression(R"(\n +\d+ ms  \d\d:\d\d:\d\d\.\d{3}  a0 00 00 e2 71  stop  -> )")),
                 qPrintable(log));
    }

    void drops_garbage_and_bad_checksums_and_resynchronises()
    {
        SimProcess sim;
        Terminal line(sim.port());
        // A byte that starts no frame; the good frame right behind it must still be answered.
        line.send({0x55});
        QCOMPARE(line.exchange(fixed(protocol::local_mode_frame), 5), fixed(protocol::local_mode_frame));
        line.send({0xA0, 0x05, 0x00, 0xB2, 0x73});  // checksum off by one
        // Silence is the expected result, so a shorter quiet time of 300 ms is enough and saves
        // the full second.
        QCOMPARE(line.receive(1, 300), Frame{});
        // A stray start byte right before a good frame: only the stray byte is lost.
        line.send({0xC2});
        QCOMPARE(line.exchange(fixed(protocol::monitor_all_frame), 8).size(), std::size_t{8});
        const QString log = sim.log("monitor all");
        QVERIFY2(log.contains("55  unknown byte"), qPrintable(log));
        QVERIFY2(log.contains("a0 05 00 b2 73  bad checksum"), qPrintable(log));
    }

    // No mode frame is sent first, so this also shows that the simulator starts in local mode.
    void local_mode_ignores_start_speed_and_angle()
    {
        SimProcess sim;
        Terminal line(sim.port());
        for (const Frame& frame : {fixed(protocol::start_frame), protocol::speed_frame(15), protocol::angle_frame(30)})
            QCOMPARE(line.exchange(frame, 5), frame);  // echoed all the same
        // The echo alone does not tell whether a frame took effect; the zeros in the status show
        // that none of the three did.
        QCOMPARE(line.exchange(fixed(protocol::monitor_all_frame), 8), closed({0xC0, 0, 0, 0, 0, 0}));
        QCOMPARE(sim.log("monitor all").count("ignored: local mode"), 3);
    }

    void length_grows_while_running()
    {
        SimProcess sim;
        Terminal line(sim.port());
        for (const Frame& frame : {fixed(protocol::remote_mode_frame), protocol::speed_frame(20),
                                   fixed(protocol::start_frame)})
            line.exchange(frame, 5);
        // 20 m/min is 1/3 m a second, four pulses of 0.082 m.
        auto pulses = [&] { return line.exchange(fixed(protocol::monitor_length_frame), 6).at(3); };
        const auto started = std::chrono::steady_clock::now();
        int count = pulses();
        // Four pulses need about one second at this speed; the 5 s are only a ceiling. The macro
        // asks again until the condition holds, and count keeps the last answer.
        QTRY_VERIFY_WITH_TIMEOUT((count = pulses()) >= 4, 5000);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The upper bound catches a count that runs too fast. After 1 s it is 4.07 + 1 = 5.07, so
        // 5 passes and 6 fails; the extra 1 allows for running time before the clock was read.
        QVERIFY2(count <= seconds * 20.0 / 60.0 / 0.082 + 1, qPrintable(QString::number(count)));
        line.exchange(fixed(protocol::stop_frame), 5);
        const int stopped = pulses();
        // At 0.246 s a pulse, 600 ms would bring at least two more if the simulator were still
        // running.
        QTest::qWait(600);
        QCOMPARE(int(pulses()), stopped);
    }

    void ends_cleanly_on_sigterm_and_removes_its_link()
    {
        SimProcess sim;
        QVERIFY(QFileInfo(sim.port()).isSymLink());
        QCOMPARE(sim.stop(), 0);
        // exists() follows a link, so it is false for a dangling one too; isSymLink() is what
        // shows that the link itself is gone.
        QVERIFY(!QFileInfo::exists(sim.port()) && !QFileInfo(sim.port()).isSymLink());
    }

    // A simulator killed with SIGKILL leaves its link behind, pointing at a device that is gone.
    void a_link_to_a_device_that_is_gone_is_replaced_and_nothing_else_is()
    {
        QTemporaryDir dir;
        const QString stale = dir.filePath("stale");
        // The target is never created, which leaves the same dangling link as a killed simulator.
        QVERIFY(QFile::link(dir.filePath("no-such-device"), stale));
        QProcess replacing;
        replacing.start(QStringLiteral(TOVRANE_SIM_PATH), {"--link", stale});
        // The first output is the sign that the simulator is up; the link must not be examined
        // before it.
        QVERIFY(replacing.waitForReadyRead(5000));
        QVERIFY2(QString::fromLocal8Bit(replacing.readLine()).contains(stale), "the simulator did not start");
        // True only if the link now leads to something that exists, so the stale target was really
        // replaced.
        QVERIFY(QFileInfo(stale).exists());
        replacing.terminate();
        // Waits for the end, so that the process is gone before the temporary directory is
        // removed.
        QVERIFY(replacing.waitForFinished(5000));

        // A file, and a link to something that is there (a device another simulator holds).
        const QString file = dir.filePath("notes.txt");
        QFile notes(file);
        QVERIFY(notes.open(QIODevice::WriteOnly) && notes.write("kept\n") == 5);
        notes.close();
        const QString live = dir.filePath("live");
        QVERIFY(QFile::link(file, live));
        // Both must be refused with exit code 1, whether the path itself is a file or a link with
        // a living target.
        for (const QString& taken : {file, live}) {
            QProcess refused;
            refused.start(QStringLiteral(TOVRANE_SIM_PATH), {"--link", taken});
            QVERIFY(refused.waitForFinished(5000));
            QCOMPARE(refused.exitCode(), 1);
            QVERIFY(refused.readAllStandardError().contains("cannot make the link"));
        }
        // A refusal must also leave things alone: the link still points to the file, and the file
        // still has its text.
        QCOMPARE(QFileInfo(live).symLinkTarget(), file);
        QVERIFY(notes.open(QIODevice::ReadOnly));
        QCOMPARE(notes.readAll(), QByteArray("kept\n"));
    }

    // The last allowed frame is still answered in full before the simulator ends, and ending this
    // way counts as success.
    void hangs_up_after_the_given_frames()
    {
        SimProcess sim({"--hangup-after", "1"});
        Terminal line(sim.port());
        QCOMPARE(line.exchange(fixed(protocol::local_mode_frame), 5), fixed(protocol::local_mode_frame));
        QVERIFY(sim.process().waitForFinished(5000));
        QCOMPARE(sim.process().exitCode(), 0);
    }

    void refuses_a_bad_command_line()
    {
        QProcess sim;
        sim.start(QStringLiteral(TOVRANE_SIM_PATH), {"--delay", "soon"});
        QVERIFY(sim.waitForFinished(5000));
        // A bad command line gives 2, distinct from the 1 of a link that cannot be made.
        QCOMPARE(sim.exitCode(), 2);
        QCOMPARE(sim.readAllStandardError(),
                 QByteArray("tovrane-sim: --delay takes a whole number of 0 or more\nTry 'tovrane-sim --help'.\n"));
    }

    void help_and_version()
    {
        QProcess sim;
        sim.start(QStringLiteral(TOVRANE_SIM_PATH), {"--help"});
        QVERIFY(sim.waitForFinished(5000));
        QCOMPARE(sim.exitCode(), 0);
        const QString help = QString::fromLocal8Bit(sim.readAllStandardOutput());
        for (const char* option : {"--link PATH", "--baud RATE", "--no-pacing", "--chunk-ms MS", "--silent", "--delay MS",
                                   "--flood N", "--short", "--hangup-after N", "--help", "--version"})
            QVERIFY2(help.contains(option), option);
        // The same QProcess can be started again because the first run has finished; its output
        // was already read, so the two do not mix.
        sim.start(QStringLiteral(TOVRANE_SIM_PATH), {"--version"});
        QVERIFY(sim.waitForFinished(5000));
        QCOMPARE(sim.exitCode(), 0);
        QCOMPARE(sim.readAllStandardOutput(), QByteArray("tovrane-sim " TOVRANE_VERSION "\n"));
    }

    // The time from the first byte of a reply to its last, at the line's pace.
    void replies_keep_the_line_s_timing_data()
    {
        QTest::addColumn<QStringList>("options");
        // Extra bytes sent after the 5-byte echo.
        QTest::addColumn<int>("flood");
        // Ten bit times a byte, with the rate in bits per millisecond: 390 / 9.6 = 40.6 ms and 40
        // / 1.2 = 33.3 ms.
        QTest::addColumn<double>("expected_ms");
        // 40 bytes (a 5-byte echo and 35 more) at 9600 baud: 39 byte times after the first.
        QTest::newRow("9600 baud, 40 bytes") << QStringList{} << 35 << 39 * 10 / 9.6;
        // 5 bytes at 1200 baud: 4 byte times.
        QTest::newRow("1200 baud, 5 bytes") << QStringList{"--baud", "1200"} << 0 << 4 * 10 / 1.2;
    }

    void replies_keep_the_line_s_timing()
    {
        QFETCH(QStringList, options);
        QFETCH(int, flood);
        QFETCH(double, expected_ms);
        SimProcess sim(options + QStringList{"--flood", QString::number(flood)});
        QVERIFY(sim.log("10 bit times a byte").contains("10 bit times a byte"));
        Terminal line(sim.port());
        line.send(fixed(protocol::local_mode_frame));
        const auto pieces = line.receive_timed(5 + static_cast<std::size_t>(flood));
        std::size_t bytes = 0;
        for (const auto& piece : pieces)
            bytes += piece.bytes;
        // Must come before the pieces are used: if nothing arrived this fails and returns, and
        // front() and back() are not called on an empty list.
        QCOMPARE(bytes, 5 + static_cast<std::size_t>(flood));
        // Times count from the first read, which a busy test may take late,
        // with several bytes in it: the line owes only the bytes after those.
        // Never faster than the line; a late last read only adds.
        const double took = pieces.back().at_ms;
        const double byte_ms = expected_ms / static_cast<double>(bytes - 1);
        // If the first read already held 10 of the 40 bytes, 30 are still owed at 1.04 ms each,
        // which is 31.3 ms.
        const double owed_ms = byte_ms * static_cast<double>(bytes - pieces.front().bytes);
        // The lower bound follows the bytes still owed, the upper one the whole reply. For 40
        // bytes at 9600 baud the upper bound is 1.2 * 40.6 + 20 = 68.8 ms.
        QVERIFY2(took >= 0.8 * owed_ms && took <= 1.2 * expected_ms + 20,
                 qPrintable(QString("%1 ms, expected %2 ms (%3 ms after the first read)").arg(took).arg(expected_ms).arg(owed_ms)));
        qInfo("first to last byte: %.1f ms (expected %.1f ms)", took, expected_ms);
    }

    void an_adapter_s_latency_timer_hands_bytes_over_in_groups()
    {
        SimProcess sim({"--chunk-ms", "16", "--flood", "35"});
        QVERIFY(sim.log("handed over every 16 ms").contains("handed over every 16 ms"));
        Terminal line(sim.port());
        line.send(fixed(protocol::local_mode_frame));
        // Read after the write has returned, so it may be slightly later than the moment the
        // simulator got the frame. That is why the check below asks for 47 ms and not the full 48.
        const auto sent = std::chrono::steady_clock::now();
        const auto pieces = line.receive_timed(40);
        const double last_ms = std::chrono::duration<double, std::milli>(line.last_arrival() - sent).count();
        // The 40 bytes take 41.7 ms on the line and are handed over at the
        // ticks at 16, 32 and 48 ms: 15, 15 and 10 bytes. A reader that falls
        // behind may take two groups in one read, but every read ends on a
        // group, and the last one cannot come before the third tick.
        std::size_t bytes = 0;
        for (const auto& piece : pieces) {
            bytes += piece.bytes;
            // The running total is checked, not the size of the piece, so two groups taken in one
            // read still pass: 15 and then 25 gives 40.
            QVERIFY2(bytes == 15 || bytes == 30 || bytes == 40, qPrintable(QString("a read ended at byte %1").arg(bytes)));
        }
        QCOMPARE(bytes, std::size_t{40});
        QVERIFY2(last_ms >= 47, qPrintable(QString("the last group came %1 ms after the frame").arg(last_ms)));
    }

    void without_pacing_a_reply_comes_at_once()
    {
        SimProcess sim({"--no-pacing", "--flood", "35"});
        QVERIFY(sim.log("not paced").contains("not paced"));
        Terminal line(sim.port());
        line.send(fixed(protocol::local_mode_frame));
        const auto pieces = line.receive_timed(40);
        // Paced at 9600 baud these 40 bytes would spread over 40.6 ms, so a limit of 5 ms tells
        // the two apart clearly.
        QVERIFY2(pieces.back().at_ms < 5, qPrintable(QString::number(pieces.back().at_ms)));
    }
};

// No widgets here, so a core application without a display is enough.
QTEST_GUILESS_MAIN(SimTest)
#include "sim_test.moc"
