// tovrane-ctl as a technician runs it: a process of its own, against a
// controller played by a pseudo-terminal peer and against tovrane-sim.

#include "link/journal.hpp"
#include "support/ctl_process.hpp"
#include "support/open_counter.hpp"
#include "support/pty_peer.hpp"
#include "support/replies.hpp"
#include "support/sim_process.hpp"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <optional>
#include <pty.h>
#include <unistd.h>
#include <sys/resource.h>

using namespace std::chrono_literals;

using Exchanges = std::vector<PtyPeer::Exchange>;

namespace {

// Joins the frames in order, for tests that compare the bytes on the wire and not where one frame
// ends and the next begins.
Bytes concatenated(const std::vector<Bytes>& frames)
{
    Bytes all;
    for (const Bytes& frame : frames)
        all.insert(all.end(), frame.begin(), frame.end());
    return all;
}

// Used for failure messages and to build the received field that the journal test expects.
std::string hex_of(const Bytes& bytes)
{
    return serial_link::hex_bytes(bytes);
}

// A small ext4 file system of its own, mounted from an image, that a test
// can freeze as a dying card or a hung network mount would stall: every
// write to it waits until it is thawed. Root only; why it could not be made
// is kept for the test to say.
class FreezableDisk {
public:
    // Does not throw: a step that cannot be done leaves mounted_ false and returns. The test asks
    // why_not() before it uses the disk. The folder must outlive this object, since both the image
    // and the mount point lie in it.
    explicit FreezableDisk(const QString& folder) : image_(folder + "/disk.img"), mount_(folder + "/disk")
    {
        if (::geteuid() != 0) {
            why_not_ = "mounting and freezing a file system needs root";
            return;
        }
        QFile image(image_);
        // 32 << 20 is 33,554,432 bytes, 32 MiB. resize sets the length without the test writing
        // the content.
        if (!image.open(QIODevice::WriteOnly) || !image.resize(32 << 20)) {
            why_not_ = "no image: " + image.errorString();
            return;
        }
        image.close();
        // The steps depend on each other from left to right, and && stops at the first that fails.
        // The image is a plain file, so mkfs gets -F and mount goes through a loop device.
        if (!QDir().mkpath(mount_) || !run("mkfs.ext4", {"-q", "-F", image_}) || !run("mount", {"-o", "loop", image_, mount_}))
            return;
        mounted_ = true;
    }
    // A failed QVERIFY returns from the test between freeze() and thaw(), so the destructor thaws
    // too, and does it before unmounting. If nothing was mounted there is nothing to undo.
    ~FreezableDisk()
    {
        if (!mounted_)
            return;
        thaw();
        run("umount", {mount_});
    }
    QString why_not() const { return why_not_; }
    QString path(const QString& name) const { return mount_ + "/" + name; }
    // frozen_ is set from the tool's result, so after a freeze that failed thaw() has nothing to
    // do.
    bool freeze() { return frozen_ = run("fsfreeze", {"-f", mount_}); }
    void thaw()
    {
        // The result is negated: a thaw that fails keeps frozen_ true and the destructor tries
        // once more, while after a successful one a second call does nothing.
        if (frozen_)
            frozen_ = !run("fsfreeze", {"-u", mount_});
    }

private:
    // Runs one tool to its end and tells whether it succeeded. On failure why_not_ gets the start
    // error, or else what the tool wrote to its standard error; a later failure replaces an
    // earlier text.
    bool run(const QString& program, const QStringList& arguments)
    {
        QProcess tool;
        tool.start(program, arguments);
        // waitForFinished is false both for a tool that did not start and for one still running
        // after 30 s. The exit status is checked before the code because a crashed process has no
        // meaningful exit code.
        if (tool.waitForFinished(30000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0)
            return true;
        why_not_ = program + " failed: " + (tool.error() == QProcess::FailedToStart ? tool.errorString()
                                                                                     : QString::fromLocal8Bit(tool.readAllStandardError()));
        return false;
    }

    QString image_;
    QString mount_;
    QString why_not_;
    bool mounted_ = false;
    bool frozen_ = false;
};

// Either reading may be missing but its comma stays: "...Z,12.0,0.7" matches, and so does "...Z,,"
// from a sample nobody answered. A reading has exactly one decimal.
const QRegularExpression sample_line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z,(\d+\.\d)?,(\d+\.\d)?$)");

}  // namespace

// A slot ending in _data fills the table for the slot of the same name, which then runs once per
// row. The usual order within a test is peer or simulator first, its answers set up next,
// tovrane-ctl after that, and the checks once the process has ended.
class CtlTest : public QObject {
    Q_OBJECT

private slots:
    void each_command_sends_its_frame_and_prints_what_the_panel_prints_data()
    {
        // The column names and types here must agree with the QFETCH lines of the test itself,
        // which are matched only at run time.
        QTest::addColumn<QStringList>("commands");
        QTest::addColumn<Exchanges>("exchanges");
        QTest::addColumn<Bytes>("wire");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        const Bytes echo = bytes_of(protocol::local_mode_frame);
        // A peer that sends back what it got: the exchange holds the frame's length to wait for
        // and then the same bytes as the reply.
        auto echoed = [](const Bytes& frame) { return Exchanges{{frame.size(), frame}}; };
        QTest::newRow("local") << QStringList{"local"} << echoed(echo) << echo << "[160, 5, 0, 178, 114]\n" << "";
        // Nobody answered: [] as the panel prints it, and a line saying so.
        for (auto [command, frame] : {std::pair{"remote", bytes_of(protocol::remote_mode_frame)},
                                      {"start", bytes_of(protocol::start_frame)},
                                      {"stop", bytes_of(protocol::stop_frame)}})
            QTest::newRow(command) << QStringList{command} << Exchanges{{5, {}}} << frame << "[]\n"
                                   << QString(command) + ": no reply within 1 s\n";
        QTest::newRow("speed 12") << QStringList{"speed", "12"} << echoed(protocol::speed_frame(12))
                                  << protocol::speed_frame(12) << "[160, 2, 12, 135, 112]\n" << "";
        // Blanks and a plus sign around the number are accepted. The reply is a single 1 and no
        // echo, yet it is printed as it came and the exit is 0: this command does not judge its
        // reply.
        QTest::newRow("angle 55, blanks and sign") << QStringList{"angle", " +55 "} << Exchanges{{5, {1}}}
                                                   << protocol::angle_frame(55) << "[1]\n" << "";
        // Eight bytes come back for a three-byte frame and are printed raw, with no line that
        // interprets them.
        QTest::newRow("monitor-all") << QStringList{"monitor-all"} << Exchanges{{3, {192, 1, 1, 12, 0, 9, 40, 45}}}
                                     << bytes_of(protocol::monitor_all_frame) << "[192, 1, 1, 12, 0, 9, 40, 45]\n"
                                     << "";
        // A reading prints two lines, the raw count and its value. The count falls as the speed
        // rises: 41 is 12.0 m/min here, and 100 is 4.9 m/min in the stale input test.
        QTest::newRow("monitor-speed") << QStringList{"monitor-speed"}
                                       << Exchanges{{4, reading_reply(speed_code, 41)}}
                                       << bytes_of(protocol::monitor_speed_frame) << "41\nspeed 12.0 m/min\n" << "";
        // A count of 250 is the machine at rest: it reads as 0.0 and not as some slow speed.
        QTest::newRow("monitor-speed, stopped") << QStringList{"monitor-speed"}
                                                << Exchanges{{4, reading_reply(speed_code, 250)}}
                                                << bytes_of(protocol::monitor_speed_frame) << "250\nspeed 0.0 m/min\n"
                                                << "";
        // Nine pulses of 0.082 m make 0.738 m, printed as 0.7. The closing [] belongs to a second
        // step in which nothing is sent and nothing comes; the journal test shows it as a line of
        // its own.
        QTest::newRow("monitor-length") << QStringList{"monitor-length"}
                                        << Exchanges{{4, reading_reply(length_code, 9)}}
                                        << bytes_of(protocol::monitor_length_frame) << "9\nlength 0.7 m\n[]\n" << "";
        // The checksum added, high byte first: these bytes are Remote's frame.
        QTest::newRow("send, checksum added") << QStringList{"send", "A0", "05", "1"} << Exchanges{{5, {7}}}
                                              << bytes_of(protocol::remote_mode_frame) << "[7]\n" << "";
        // With --raw the four bytes go out unchanged and no checksum follows them. The hex digits
        // may be in either case, as c0 and BF show.
        QTest::newRow("send --raw, as given") << QStringList{"send", "--raw", "c0", "10", "BF", "00"}
                                              << Exchanges{{4, {8, 9}}} << Bytes{0xC0, 0x10, 0xBF, 0x00} << "[8, 9]\n"
                                              << "";
    }

    void each_command_sends_its_frame_and_prints_what_the_panel_prints()
    {
        QFETCH(QStringList, commands);
        QFETCH(Exchanges, exchanges);
        QFETCH(Bytes, wire);
        QFETCH(QString, out);
        QFETCH(QString, err);
        PtyPeer peer;
        // Set up before tovrane-ctl starts, because ctl() returns only when the process has ended
        // and the peer has to answer meanwhile.
        auto frames = peer.answer_each(exchanges);
        const Ran ran = ctl(on_port(peer.slave_path(), commands));
        // get() waits until the peer has been through its exchanges; only then is the list of
        // frames complete.
        QCOMPARE(concatenated(frames.get()), wire);
        QCOMPARE(ran.out, out);
        QCOMPARE(ran.err, err);
        QCOMPARE(ran.exit_code, 0);
    }

    void a_sequence_runs_in_order_over_one_connection()
    {
        PtyPeer peer;
        // Has to be watching before tovrane-ctl starts, or the open it is there to count would be
        // missed.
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
        // Compared as a list and not joined, so the test also holds each command to a frame of its
        // own, in the order given.
        QCOMPARE(frames.get(), (std::vector<Bytes>{remote, protocol::speed_frame(12), bytes_of(protocol::start_frame),
                                                   bytes_of(protocol::monitor_speed_frame),
                                                   bytes_of(protocol::stop_frame)}));
        // Five commands, one open: the port is not closed and opened again between them.
        QCOMPARE(opened.opens(), 1);
    }

    // Speed is held to 0 to 20 and angle to at most 65. A value outside is still sent, at the
    // limit, with one line on standard error that names both numbers.
    void limited_values_are_sent_at_their_limit_and_said_data()
    {
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<Bytes>("wire");
        QTest::addColumn<QString>("said");
        QTest::newRow("speed 25") << QStringList{"speed", "25"} << protocol::speed_frame(20)
                                  << "speed 25 is above 20: sent 20\n";
        QTest::newRow("speed -3") << QStringList{"speed", "-3"} << protocol::speed_frame(0)
                                  << "speed -3 is below 0: sent 0\n";
        // Twenty-five digits do not fit a 64-bit integer, whose largest value has 19. Such a
        // number still counts as too high and gets the limit, and is not refused as malformed.
        QTest::newRow("angle of 25 digits") << QStringList{"angle", "9999999999999999999999999"}
                                            << protocol::angle_frame(65)
                                            << "angle 9999999999999999999999999 is above 65: sent 65\n";
        // The limit itself is in range, so nothing is said.
        QTest::newRow("angle 65 as it is") << QStringList{"angle", "65"} << protocol::angle_frame(65) << "";
    }

    void limited_values_are_sent_at_their_limit_and_said()
    {
        QFETCH(QStringList, command);
        QFETCH(Bytes, wire);
        QFETCH(QString, said);
        PtyPeer peer;
        auto frames = peer.answer_each({{5, {1}}});
        const Ran ran = ctl(on_port(peer.slave_path(), command));
        QCOMPARE(concatenated(frames.get()), wire);
        QCOMPARE(ran.err, said);
        // Limiting a value is no error: the frame goes out and the run succeeds.
        QCOMPARE(ran.exit_code, 0);
    }

    // A reply longer than 40 bytes leaves its tail behind: no reading takes it.
    void stale_input_is_never_taken_for_a_reading()
    {
        // 40 bytes and the five stale ones make 45, so a read of 40 leaves 9, 9, 9, 16, 9 waiting
        // in the input for the next command to trip over.
        Bytes long_reply(40, 1);
        for (std::uint8_t stale : {9, 9, 9, 16, 9})
            long_reply.push_back(stale);
        Bytes long_speed = reading_reply(speed_code, 100, true);
        long_speed.insert(long_speed.end(), {9, 9, 9, 16, 9});
        PtyPeer peer;
        // Three replies leave a tail: before a speed reading, before a length reading, and inside
        // watch between its speed and its length. Each reading that follows is answered with a
        // count of 100.
        auto frames = peer.answer_each({{3, long_reply}, {4, reading_reply(speed_code, 100)},
                                        {3, long_reply}, {4, reading_reply(length_code, 100)},
                                        {4, long_speed}, {4, reading_reply(length_code, 100)}});
        const Ran ran = ctl(on_port(peer.slave_path(), {"monitor-all", "monitor-speed", "monitor-all", "monitor-length",
                                                        "watch", "--count", "1", "--interval", "0"}));
        QCOMPARE(frames.get().size(), std::size_t{6});
        const QStringList lines = ran.out.split('\n');
        QCOMPARE(lines.mid(1, 2), QStringList({"100", "speed 4.9 m/min"}));
        // A stale 16 would be 1.3 m.
        QCOMPARE(lines.mid(4, 2), QStringList({"100", "length 8.2 m"}));
        QCOMPARE(lines.at(7), QString("time,speed_m_min,length_m"));
        QVERIFY2(lines.at(8).endsWith(",4.9,8.2"), qPrintable(lines.at(8)));
        QCOMPARE(ran.exit_code, 0);
    }

    void a_short_reply_fails_and_the_rest_is_not_sent()
    {
        PtyPeer peer;
        // Three bytes come back where a reading needs more. The run then ends before local is
        // sent.
        auto frames = peer.answer_each({{4, {0xC2, 0x07, 0x01}}});
        const Ran ran = ctl(on_port(peer.slave_path(), {"monitor-speed", "local"}));
        QCOMPARE(ran.exit_code, 1);
        // The bytes of a reply that is too short appear in the error only, so a script reading
        // standard output gets no half result.
        QCOMPARE(ran.out, QString());
        QCOMPARE(ran.err, QString("monitor-speed: reply too short for a reading: 3 bytes, [194, 7, 1]\n"));
        QCOMPARE(concatenated(frames.get()), bytes_of(protocol::monitor_speed_frame));
        // The process has ended, but the peer listens for another 300 ms in case a frame of the
        // second command is still on its way.
        QVERIFY(peer.received(std::chrono::milliseconds(300)).empty());
    }

    // said is only a part of the first error line, the part that names the mistake; the test
    // checks the rest of the message's form for all rows alike.
    void usage_errors_exit_2_and_send_nothing_data()
    {
        QTest::addColumn<bool>("with_port");
        QTest::addColumn<QStringList>("commands");
        QTest::addColumn<QString>("said");
        QTest::newRow("no port") << false << QStringList{"local"} << "no --port given";
        QTest::newRow("no command") << true << QStringList{} << "no command given";
        // Two sound words stand before the bad number. Nothing may be sent for them either, so the
        // whole command line has to be checked before the first frame.
        QTest::newRow("a bad number after good commands") << true << QStringList{"remote", "speed", "5.5"}
                                                          << "speed: '5.5' is not a whole number";
        QTest::newRow("a number missing") << true << QStringList{"angle"} << "angle needs a whole number";
        QTest::newRow("unknown command") << true << QStringList{"local", "jump"} << "unknown command 'jump'";
        QTest::newRow("unknown option") << true << QStringList{"--bogus"} << "Unknown option 'bogus'";
        QTest::newRow("a bad interval") << true << QStringList{"watch", "--interval", "soon"}
                                        << "watch --interval: 'soon'";
        QTest::newRow("a bad count") << true << QStringList{"watch", "--count", "0"} << "watch --count: '0'";
        // All five read as floating-point numbers, so it is the range that refuses them. A day,
        // 86400 s, is the longest interval taken, and 86400.5 lies just above it.
        for (const char* interval : {"-1", "86400.5", "1e300", "nan", "inf"})
            QTest::newRow(qPrintable(QString("interval %1").arg(interval)))
                << true << QStringList{"watch", "--interval", interval} << QString("watch --interval: '%1'").arg(interval);
        // The form with an equals sign must go through the same check as the one with a separate
        // value.
        QTest::newRow("interval=, a bad one") << true << QStringList{"watch", "--interval=soon"}
                                              << "watch --interval: 'soon'";
        QTest::newRow("an unknown option of watch") << true << QStringList{"watch", "--every", "5"}
                                                    << "watch: unknown option --every";
        QTest::newRow("--append without --output") << true << QStringList{"watch", "--append"} << "needs --output";
        QTest::newRow("an empty port") << false << QStringList{"-p", "", "local"} << "--port needs the name";
        QTest::newRow("a bad hex byte") << true << QStringList{"send", "A0", "G1"} << "send: 'G1' is not a byte in hex";
        // stop is a command's name, so send ends before it with no bytes at all; the message is
        // about the missing bytes and not about a bad one.
        QTest::newRow("send without bytes") << true << QStringList{"send", "stop"} << "send needs the bytes";
        // The two checksum bytes come on top of the payload, so 38 bytes make a frame of 40, and
        // 39 is the first length refused.
        QTest::newRow("a payload of 39 bytes") << true << (QStringList{"send"} + QStringList(39, "00"))
                                               << "39 bytes, more than the 38 of a payload";
        // The journal is opened before anything is sent, and one that cannot be opened counts as a
        // usage error, with exit 2.
        QTest::newRow("a journal that cannot be opened") << true
                                                         << QStringList{"--journal", "/nonexistent/j.csv", "local"}
                                                         << "cannot open the journal \"/nonexistent/j.csv\"";
    }

    void usage_errors_exit_2_and_send_nothing()
    {
        QFETCH(bool, with_port);
        QFETCH(QStringList, commands);
        QFETCH(QString, said);
        PtyPeer peer;
        // Rows without a port pass their words alone, which lets a row give a -p of its own, even
        // an empty one.
        const Ran ran = ctl(with_port ? on_port(peer.slave_path(), commands) : commands);
        QCOMPARE(ran.exit_code, 2);
        QCOMPARE(ran.out, QString());
        // One line naming what is wrong, one pointing at the help.
        const QStringList lines = ran.err.split('\n');
        // Two lines and the empty piece after the last line end make three.
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines[0].startsWith("tovrane-ctl: ") && lines[0].contains(said), qPrintable(ran.err));
        QCOMPARE(lines[1], QString("Try 'tovrane-ctl --help'."));
        QVERIFY(peer.received().empty());
    }

    void a_port_that_cannot_be_opened_exits_1()
    {
        // The command line is sound and only the device is missing, so the exit is 1 and not the 2
        // of a usage error, and no line points at the help.
        const Ran ran = ctl(on_port("/dev/tovrane-none", {"local"}));
        QCOMPARE(ran.exit_code, 1);
        QCOMPARE(ran.err, QString("connect: cannot open serial port \"/dev/tovrane-none\": No such file or directory\n"));
    }

    void help_version_and_the_list_of_ports()
    {
        const Ran help = ctl({"--help"});
        QCOMPARE(help.exit_code, 0);
        QVERIFY2(help.out.startsWith("Usage: tovrane-ctl [options] COMMAND") && help.out.contains("monitor-length")
                     && help.out.contains("watch [--interval SECONDS] [--count N] [--output FILE [--append]]"),
                 qPrintable(help.out));
        const Ran version = ctl({"--version"});
        QCOMPARE(version.exit_code, 0);
        // The macro has to be a string literal, since it is joined to its neighbours at compile
        // time.
        QCOMPARE(version.out, QString("tovrane-ctl " TOVRANE_VERSION "\n"));
        const Ran ports = ctl({"--list-ports"});
        QCOMPARE(ports.exit_code, 0);
        // Each port by its whole path, or a word that there is none.
        for (const QString& line : ports.out.split('\n', Qt::SkipEmptyParts))
            QVERIFY2(line.startsWith("/dev/"), qPrintable(line));
        // The machine running the test may or may not have serial ports, so both outcomes are
        // accepted; the qInfo below records which one was seen.
        if (ports.out.isEmpty())
            QCOMPARE(ports.err, QString("tovrane-ctl: no serial ports found\n"));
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
        // Only the start is compared, because the bytes after it depend on how the simulated climb
        // has gone so far.
        QVERIFY2(lines.at(5).startsWith("[192, 1, 1, 12, 0, "), qPrintable(lines.at(5)));
        // After stop the count is 250 and the speed 0.0. The empty string is the piece after the
        // last line end.
        QCOMPARE(lines.mid(6), QStringList({"[160, 0, 0, 226, 113]", "250", "speed 0.0 m/min", ""}));
    }

    void watch_records_samples_at_the_interval_data()
    {
        QTest::addColumn<QString>("interval");
        QTest::addColumn<int>("gap_ms");
        // A sample takes two exchanges, 2.2 s.
        QTest::newRow("longer than a sample") << "3.5" << 3500;
        // Each sample overruns its slot: the next starts at the next boundary
        // still ahead, 3 s after it, never in a burst to make up.
        QTest::newRow("shorter than a sample") << "1" << 3000;
    }

    // Checks three things on each pair of neighbouring rows: the time between them, the constant
    // speed, and a length that grows as that speed says.
    void watch_records_samples_at_the_interval()
    {
        QFETCH(QString, interval);
        QFETCH(int, gap_ms);
        SimProcess sim;
        // This run ends without a stop, so the simulator goes on climbing while the second run
        // watches it.
        QCOMPARE(ctl(on_port(sim.port(), {"remote", "speed", "12", "start"})).exit_code, 0);
        const Ran ran = ctl(on_port(sim.port(), {"watch", "--count", "3", "--interval", interval}));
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
            // The times end in Z and carry milliseconds, which this format reads as UTC; the plain
            // ISO format would drop the milliseconds that the gap check needs.
            started.append(QDateTime::fromString(fields[0], Qt::ISODateWithMs));
            QCOMPARE(fields[1], QString("12.0"));
            lengths.append(fields[2].toDouble());
        }
        for (int i = 1; i < 3; ++i) {
            const qint64 gap = started[i - 1].msecsTo(started[i]);
            QVERIFY2(qAbs(gap - gap_ms) <= 150, qPrintable(QString::number(gap)));
            // 12 m/min is 0.2 m a second; pulses of 0.082 m and the count's rounding allow 0.2 m either way.
            const double grown = lengths[i] - lengths[i - 1];
            // At a gap of 3500 ms the length should grow by 0.7 m, and 0.5 to 0.9 passes; at 3000
            // ms it is 0.6 m, and 0.4 to 0.8 passes.
            QVERIFY2(qAbs(grown - 0.2 * gap / 1000.0) <= 0.2, qPrintable(QString::number(grown)));
        }
    }

    // Sample k starts at t0 + k x interval: late wake-ups do not add up.
    void the_schedule_does_not_drift()
    {
        PtyPeer peer;
        Exchanges answers;
        // Each sample asks for the speed and then the length, so six samples take twelve
        // exchanges.
        for (int k = 0; k < 6; ++k) {
            answers.push_back({4, reading_reply(speed_code, 41, true)});
            answers.push_back({4, reading_reply(length_code, 9, true)});
        }
        auto frames = peer.answer_each(answers);
        const Ran ran = ctl(on_port(peer.slave_path(), {"watch", "--count", "6", "--interval=2.5"}));
        QCOMPARE(ran.exit_code, 0);
        QCOMPARE(frames.get().size(), std::size_t{12});
        const QStringList lines = ran.out.split('\n', Qt::SkipEmptyParts).mid(1);
        QCOMPARE(lines.size(), 6);
        const QDateTime t0 = QDateTime::fromString(lines[0].section(',', 0, 0), Qt::ISODateWithMs);
        for (int k = 1; k < 6; ++k) {
            // Measured from the first sample and not from the one before: sample 4 is due 10,000
            // ms after t0. Were each sample to add 20 ms, the last would be 100 ms off and miss
            // the 60 ms allowed.
            const qint64 off = t0.msecsTo(QDateTime::fromString(lines[k].section(',', 0, 0), Qt::ISODateWithMs)) - 2500 * k;
            QVERIFY2(qAbs(off) <= 60, qPrintable(QString("sample %1 is %2 ms off its slot").arg(k).arg(off)));
        }
    }

    void an_unanswered_sample_leaves_its_fields_empty_and_the_watch_goes_on()
    {
        // The simulator takes the frames and never answers, so each reading waits out its time and
        // comes back with 0 bytes.
        SimProcess sim({"--silent"});
        const Ran ran = ctl(on_port(sim.port(), {"watch", "--count", "2", "--interval=0"}));
        // Readings that fail do not make the watch fail, unlike monitor-speed given as a command,
        // which ends the run with 1.
        QCOMPARE(ran.exit_code, 0);
        const QStringList lines = ran.out.split('\n');
        QCOMPARE(lines.size(), 4);
        for (const QString& line : lines.mid(1, 2))
            QVERIFY2(sample_line.match(line).hasMatch() && line.endsWith(",,"), qPrintable(line));
        // Once per sample: a speed that went unanswered does not keep the length from being asked
        // for.
        QCOMPARE(ran.err.count("watch: monitor-speed: reply too short for a reading: 0 bytes, []\n"), 2);
        QCOMPARE(ran.err.count("watch: monitor-length: reply too short for a reading: 0 bytes, []\n"), 2);
    }

    void sigterm_ends_a_watch_with_whole_lines_and_no_gui_library()
    {
        SimProcess sim;
        QProcess watch;
        start_ctl(watch, on_port(sim.port(), {"watch", "--interval", "0"}));
        // The first line is out, so the program has started and its libraries are loaded by the
        // time the memory map is read.
        QTRY_VERIFY_WITH_TIMEOUT(watch.canReadLine(), 5000);
        QFile maps(QStringLiteral("/proc/%1/maps").arg(watch.processId()));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        const QString mapped = QString::fromLocal8Bit(maps.readAll());
        // Checked before the absences below: a map that was empty or read too early would pass
        // those without proving anything.
        QVERIFY(mapped.contains("libQt6SerialPort"));
        for (const char* gui : {"libQt6Gui", "libQt6Widgets", "libX11", "libxcb", "libEGL", "libGL"})
            QVERIFY2(!mapped.contains(gui), gui);

        // Once a row is whole, and inside the readings of the next.
        QTRY_VERIFY_WITH_TIMEOUT(watch.peek(4096).count('\n') >= 2, 10000);
        // A sample takes about 2.2 s, so half a second after a row the next one is still being
        // read and the signal falls inside it.
        QTest::qWait(500);
        send_signal(watch, SIGTERM);
        const Ran ran = finish(watch, 5000);
        QCOMPARE(ran.exit_code, 0);
        // The sample cut short leaves no part of a row behind; what had been printed ends with its
        // line end.
        QVERIFY2(ran.out.endsWith('\n'), qPrintable(ran.out));
        const QStringList lines = ran.out.trimmed().split('\n');
        QVERIFY2(lines.size() >= 2, qPrintable(ran.out));
        for (const QString& line : lines.mid(1))
            QVERIFY2(sample_line.match(line).hasMatch(), qPrintable(line));
        QCOMPARE(ran.err, QString());
    }

    // A run that a signal cuts short exits with 128 plus the signal's number: SIGHUP 1 gives 129,
    // SIGINT 2 gives 130 and SIGTERM 15 gives 143. Where the watch is the last command, the signal
    // is simply how it ends, and the exit is 0.
    void a_signal_ends_the_run_and_the_commands_after_it_never_run_data()
    {
        QTest::addColumn<int>("signal_number");
        QTest::addColumn<QStringList>("commands");
        QTest::addColumn<int>("exit_code");
        QTest::newRow("SIGINT, commands after the watch") << int(SIGINT) << QStringList{"watch", "stop"} << 130;
        QTest::newRow("SIGTERM, commands after the watch") << int(SIGTERM) << QStringList{"watch", "stop"} << 143;
        QTest::newRow("SIGINT in a plain command") << int(SIGINT) << QStringList{"monitor-all", "start"} << 130;
        QTest::newRow("SIGINT, the watch last") << int(SIGINT) << QStringList{"watch"} << 0;
        QTest::newRow("SIGHUP, commands after the watch") << int(SIGHUP) << QStringList{"watch", "stop"} << 129;
        QTest::newRow("SIGHUP, the watch last") << int(SIGHUP) << QStringList{"watch"} << 0;
    }

    void a_signal_ends_the_run_and_the_commands_after_it_never_run()
    {
        QFETCH(int, signal_number);
        QFETCH(QStringList, commands);
        QFETCH(int, exit_code);
        // The peer is given no answers, so the first command is still waiting for its reply when
        // the signal arrives.
        PtyPeer peer;
        QProcess run;
        start_ctl(run, on_port(peer.slave_path(), commands));
        // The first frame is on the line; the read after it is under way, unanswered.
        const Bytes first = peer.received(std::chrono::milliseconds(300));
        QVERIFY(!first.empty());
        send_signal(run, signal_number);
        const Ran ran = finish(run, 5000);
        QCOMPARE(ran.exit_code, exit_code);
        // Nothing more came: neither the rest of the watch nor the commands after it.
        QCOMPARE(peer.received(std::chrono::milliseconds(500)), Bytes{});
    }

    void stop_on_interrupt_sends_stop_at_once_data()
    {
        QTest::addColumn<bool>("stop_on_interrupt");
        QTest::addColumn<int>("signal_number");
        QTest::newRow("with --stop-on-interrupt") << true << int(SIGINT);
        QTest::newRow("without it") << false << int(SIGINT);
        // A closed terminal or a dropped ssh session.
        QTest::newRow("SIGHUP, with --stop-on-interrupt") << true << int(SIGHUP);
    }

    void stop_on_interrupt_sends_stop_at_once()
    {
        QFETCH(bool, stop_on_interrupt);
        QFETCH(int, signal_number);
        PtyPeer peer;
        QProcess run;
        QStringList arguments = on_port(peer.slave_path(), {"remote", "watch"});
        if (stop_on_interrupt)
            arguments.prepend("--stop-on-interrupt");
        start_ctl(run, arguments);
        // get() returns once the peer has the frame, which keeps the test in step with the
        // program: Remote is answered first, and only then is the speed frame expected.
        QCOMPARE(peer.answer(5, bytes_of(protocol::remote_mode_frame)).get(), bytes_of(protocol::remote_mode_frame));
        // The speed frame is in; its one-second read has begun.
        QCOMPARE(peer.answer(4, {}).get(), bytes_of(protocol::monitor_speed_frame));
        // The read lasts one second, so about 600 ms of it remain. A program that waited for its
        // end before sending Stop would miss the 300 ms allowed below.
        QTest::qWait(400);
        // Set up before the signal, because Stop may be on the line at once.
        auto stop = peer.answer(5, bytes_of(protocol::stop_frame));
        QElapsedTimer since_signal;
        since_signal.start();
        send_signal(run, signal_number);
        if (stop_on_interrupt) {
            QCOMPARE(stop.get(), bytes_of(protocol::stop_frame));
            const qint64 took = since_signal.elapsed();
            QVERIFY2(took <= 300, qPrintable(QString("Stop came %1 ms after the signal").arg(took)));
        }
        const Ran ran = finish(run, 5000);
        QCOMPARE(ran.exit_code, 0);  // the signal ended the last command, a watch
        // With the option, the reply to Stop is the last thing printed; without it, that line must
        // be missing.
        QCOMPARE(ran.out.endsWith("[160, 0, 0, 226, 113]\n"), stop_on_interrupt);
        if (!stop_on_interrupt)
            QCOMPARE(peer.received(std::chrono::milliseconds(300)), Bytes{});
    }

    // Nobody answers the Stop sent after the first signal: a second signal does not wait for its read.
    void a_second_signal_ends_the_program_at_once()
    {
        QTemporaryDir dir;
        const QString journal = dir.filePath("journal.csv");
        PtyPeer peer;
        QProcess run;
        start_ctl(run, QStringList{"--stop-on-interrupt", "--journal", journal} + on_port(peer.slave_path(), {"watch"}));
        QCOMPARE(peer.answer(4, {}).get(), bytes_of(protocol::monitor_speed_frame));
        // Takes the Stop and stays silent, so tovrane-ctl is waiting for a reply when the second
        // signal comes.
        auto stop = peer.answer(5, {});
        send_signal(run, SIGINT);
        // Makes sure that Stop is on the line before the second signal is sent; otherwise that
        // signal could come ahead of it.
        QCOMPARE(stop.get(), bytes_of(protocol::stop_frame));
        QElapsedTimer since_second;
        since_second.start();
        send_signal(run, SIGTERM);
        const Ran ran = finish(run, 5000);
        // The code is that of the second signal, SIGTERM, and not the 130 of the first.
        QCOMPARE(ran.exit_code, 143);
        // Less than the one second a read waits, so the read was broken off and not sat out.
        QVERIFY2(since_second.elapsed() < 500, qPrintable(QString::number(since_second.elapsed())));
        // The Stop that went out is in the journal, on a line its read never completed.
        const QString journaled = QString::fromLatin1(read_file(journal));
        // The pattern ends after the comma that follows the sent bytes: the received and result
        // fields are missing. Opening such a journal again is tested in
        // a_journal_is_never_a_record_and_continues_after_a_partial_line.
        QVERIFY2(journaled.contains(QRegularExpression(",tovrane-ctl,stop,A0 00 00 E2 71,$")), qPrintable(journaled));
    }

    // A record that cannot grow (a full disk; here a file size limit): with
    // --stop-on-interrupt the watch sends Stop before it ends, and says so.
    void a_watch_whose_record_cannot_be_written_sends_stop()
    {
        QTemporaryDir dir;
        const QString record = dir.filePath("climb.csv");
        PtyPeer peer;
        auto served = peer.serve();
        QProcess run;
        // Runs in the child between fork and exec, so only async-signal-safe calls belong here.
        // Both the ignored signal and the limit carry over to the program started.
        run.setChildProcessModifier([] {
            ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
            // The header takes 26 bytes and a row like "2026-12-16T10:00:00.000Z,12.0,0.7" takes
            // 34 with its line end. Two rows bring the file to 94, and the third goes past 100.
            // The limit holds for files, not for the pipes the test reads.
            const rlimit limit{100, 100};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        });
        start_ctl(run, QStringList{"--stop-on-interrupt"}
                           + on_port(peer.slave_path(), {"watch", "--interval", "0", "--output", record}));
        const Ran ran = finish(run, 30000);
        const std::vector<PtyPeer::Heard> heard = served.get();
        QCOMPARE(ran.exit_code, 1);
        QVERIFY(!heard.empty());
        // The last frame heard, so no reading follows the Stop.
        QCOMPARE(heard.back().frame, bytes_of(protocol::stop_frame));
        QVERIFY2(ran.err.contains("watch: writing the record failed: File too large\n")
                     && ran.err.contains("watch: the record cannot be written; Stop sent\n"),
                 qPrintable(ran.err));
    }

    // `watch | head -2`: the reader goes away, and the run ends as a signal ends it.
    void a_closed_standard_output_ends_the_run_with_stop()
    {
        PtyPeer peer;
        auto served = peer.serve();
        QProcess run;
        // head takes the header and the first row and goes; a later row then meets a pipe that
        // nobody reads.
        start_ctl_into_head(run, 2, QStringList{"--stop-on-interrupt"} + on_port(peer.slave_path(), {"watch", "--interval", "0"}));
        const Ran ran = finish(run, 20000);
        const std::vector<PtyPeer::Heard> heard = served.get();
        QCOMPARE(ran.exit_code, 0);  // it ended the last command, a watch
        QVERIFY(!heard.empty());
        QCOMPARE(heard.back().frame, bytes_of(protocol::stop_frame));
    }

    // `program | head -1`: the reader leaves with the step's first line, as
    // the set-points are under way. Nothing but Stop goes out after that, at
    // the end of the exchange under way, and the exit is SIGPIPE's.
    void a_program_whose_reader_left_sends_only_stop()
    {
        QTemporaryDir dir;
        const QString program = dir.filePath("climb.program");
        // The first step lasts a minute, well beyond the 20 s the test waits, so the program
        // cannot reach its end and send Stop for that reason.
        write_file(program, "1:00 speed 6 angle 10 long\n0:30 speed 8 angle 12 next\n");
        PtyPeer peer;
        auto served = peer.serve();
        QProcess run;
        start_ctl_into_head(run, 1, on_port(peer.slave_path(), {"program", program}));
        QTRY_VERIFY_WITH_TIMEOUT(run.canReadLine(), 10000);
        const auto reader_left = std::chrono::steady_clock::now();
        const Ran ran = finish(run, 20000);
        const std::vector<PtyPeer::Heard> heard = served.get();
        // 128 plus 13, the number of SIGPIPE. A program cut short reports the signal, where the
        // watch in the test above ends with 0.
        QCOMPARE(ran.exit_code, 141);
        QVERIFY(!heard.empty());
        QCOMPARE(heard.back().frame, bytes_of(protocol::stop_frame));
        // Frames sent before the reader left are allowed; from then on a set-point or a start
        // fails the test.
        for (const PtyPeer::Heard& h : heard)
            if (h.at > reader_left && h.frame != bytes_of(protocol::stop_frame))
                QFAIL(qPrintable(QString::fromStdString("sent after the reader left: " + hex_of(h.frame))));
        // An exchange takes about 1.1 s, so 2 s leaves room for the one under way and the Stop,
        // but not for a second exchange before it.
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(heard.back().at - reader_left);
        QVERIFY2(took < 2000ms, qPrintable(QString("Stop came %1 ms after the reader left").arg(took.count())));
    }

    // The journal's and the record's file system freezes as step 1 climbs
    // and stays frozen to the program's end: step 2 and Stop go out on
    // time, the freeze is said, and its end once the disk is back.
    void a_frozen_disk_holds_no_frame()
    {
        QTemporaryDir dir;
        // Declared after dir, so it is destroyed first: the file system is unmounted before the
        // directory that holds its image is removed.
        FreezableDisk disk(dir.path());
        if (!disk.why_not().isEmpty())
            QSKIP(qPrintable(disk.why_not()));
        // Lies outside the disk that is frozen; only the journal and the record are on it.
        const QString program = dir.filePath("climb.program");
        write_file(program, "5 speed 6 angle 10\n5 speed 8 angle 12\n");
        PtyPeer peer;
        auto served = peer.serve();
        QProcess run;
        start_ctl(run, QStringList{"--journal", disk.path("journal.csv")}
                           + on_port(peer.slave_path(), {"program", "--output", disk.path("record.csv"), program}));
        // The four frames of the first step are out, so the freeze falls inside its five seconds
        // and before the second step.
        QTRY_VERIFY_WITH_TIMEOUT(peer.frames_heard >= 4, 10000);  // Remote, angle, speed, Start
        QVERIFY2(disk.freeze(), qPrintable(disk.why_not()));
        // The disk is still frozen here. If a write held up the frames, no Stop would come and
        // this wait would run out.
        QTRY_VERIFY_WITH_TIMEOUT(peer.stops_heard >= 1, 15000);
        disk.thaw();
        const Ran ran = finish(run, 20000);
        const std::vector<PtyPeer::Heard> heard = served.get();
        QVERIFY2(ran.exit_code == 0, qPrintable(ran.err));
        // Gives the time a frame was first heard, or an empty optional if it never came, which the
        // QVERIFY below checks before either is dereferenced.
        auto heard_at = [&](const Bytes& frame) {
            const auto found = std::find_if(heard.begin(), heard.end(), [&](const PtyPeer::Heard& h) { return h.frame == frame; });
            return found == heard.end() ? std::optional<std::chrono::steady_clock::time_point>() : found->at;
        };
        // The angles 10 and 12 each belong to one step, so their frames mark when the steps began.
        const auto step_1 = heard_at(bytes_of(protocol::angle_frame(10)));
        const auto step_2 = heard_at(bytes_of(protocol::angle_frame(12)));
        QVERIFY(step_1 && step_2);
        const auto apart = std::chrono::duration_cast<std::chrono::milliseconds>(*step_2 - *step_1);
        // A step lasts 5 s, and 600 ms are allowed on top for the exchanges and a busy machine.
        QVERIFY2(apart < 5600ms, qPrintable(QString("step 2 came %1 ms after step 1").arg(apart.count())));
        QVERIFY2(ran.err.contains("tovrane-ctl: the disk has taken nothing for")
                     && ran.err.contains("tovrane-ctl: the disk answered again after"),
                 qPrintable(ran.err));
        QFile journal(disk.path("journal.csv"));
        QVERIFY(journal.open(QIODevice::ReadOnly));
        // The Stop was sent while the disk was frozen, so this line can have reached the file only
        // after the thaw: entries are kept and not dropped. It is read before disk is destroyed
        // and unmounted.
        QVERIFY2(journal.readAll().contains(",stop,A0 00 00 E2 71,A0 00 00 E2 71,ok\n"), "the journal lacks its Stop");
    }

    // Ctrl+S on the terminal for good: the Stop goes out, and tovrane-ctl
    // still ends a second or so later, its line unwritten.
    void a_held_terminal_does_not_keep_tovrane_ctl_from_ending()
    {
        PtyPeer peer;
        auto stop = peer.answer(5, bytes_of(protocol::stop_frame));
        int master = -1, slave = -1;
        QVERIFY(openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
        constexpr char xoff = 0x13, xon = 0x11;
        // The terminal driver acts on XOFF itself and holds all output on the slave side until XON
        // comes.
        QVERIFY(::write(master, &xoff, 1) == 1);
        QProcess run;
        // Both outputs go to the held terminal, so neither of them can be written while it is
        // held.
        run.setStandardOutputFile(QString::fromLocal8Bit(ttyname(slave)));
        run.setStandardErrorFile(QString::fromLocal8Bit(ttyname(slave)));
        start_ctl(run, on_port(peer.slave_path(), {"stop"}));
        QCOMPARE(stop.get(), bytes_of(protocol::stop_frame));
        QElapsedTimer waited;
        waited.start();
        // The result is kept and not checked at once, because a check that fails returns and would
        // leave the terminal held and both descriptors open.
        const bool ended = run.waitForFinished(5000);
        const qint64 took = waited.elapsed();
        // Lets the output go again, so that a program still waiting on it can end and be collected
        // by finish().
        QVERIFY(::write(master, &xon, 1) == 1);
        if (!ended)
            finish(run, 5000);
        ::close(master);
        ::close(slave);
        QVERIFY2(ended, "tovrane-ctl waited for the held terminal");
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 0);
        qInfo("ended %lld ms after Stop went out", static_cast<long long>(took));
    }

    // The device is gone and being reopened when Ctrl+C comes: Stop cannot go out, and that is said.
    void a_stop_that_cannot_be_sent_is_said_and_exits_1()
    {
        QTemporaryDir dir;
        // The port is opened through a link, which lets the test take the name away while the peer
        // object lives on.
        const QString link = dir.filePath("tovrane");
        PtyPeer peer;
        QVERIFY(QFile::link(peer.slave_path(), link));
        QProcess run;
        start_ctl(run, QStringList{"--stop-on-interrupt"} + on_port(link, {"watch", "--interval", "0"}));
        // With the first frame in, the watch is under way; a device lost earlier would be an error
        // in opening the port instead.
        QCOMPARE(peer.answer(4, {}).get(), bytes_of(protocol::monitor_speed_frame));
        peer.hang_up();
        // With the name gone, opening it again keeps failing, so there is no line to send Stop on
        // when the signal comes.
        QFile::remove(link);
        QTest::qWait(2500);
        send_signal(run, SIGINT);
        const Ran ran = finish(run, 5000);
        // A signal that ends a last watch would give 0; the Stop that could not be sent makes it
        // 1.
        QCOMPARE(ran.exit_code, 1);
        QVERIFY2(ran.err.contains("stop: Stop could not be sent: the serial port \"" + link
                                  + "\" is gone (the device was lost): the machine may still be climbing"),
                 qPrintable(ran.err));
    }

    void a_record_is_never_overwritten_and_appended_to_only_when_it_is_one()
    {
        QTemporaryDir dir;
        const QString record = dir.filePath("climb.csv");
        const QString other = dir.filePath("notes.csv");
        write_file(record, "time,speed_m_min,length_m\n2026-12-16T10:00:00.000Z,12.0,1.0\n");
        write_file(other, "a,b,c\n");
        const QString near = dir.filePath("near.csv");
        write_file(near, "time,speed,length\n");  // close to the header, and not it
        PtyPeer peer;
        for (const QStringList& refused : {QStringList{"watch", "--output", record},
                                           QStringList{"watch", "--output", other, "--append"},
                                           QStringList{"watch", "--output", near, "--append"},
                                           // No line end at all: refused without reading it whole.
                                           QStringList{"watch", "--output", "/dev/zero", "--append"}}) {
            // local stands before the refused watch, and the peer must hear nothing: the output
            // file is checked before the first command runs.
            const Ran ran = ctl(on_port(peer.slave_path(), QStringList{"local"} + refused));
            QCOMPARE(ran.exit_code, 2);
            QVERIFY2(ran.err.startsWith("tovrane-ctl: watch --output \""), qPrintable(ran.err));
            QVERIFY(peer.received().empty());
        }
        // The refused file keeps its bytes; a refusal must come before anything is written.
        QCOMPARE(read_file(other), QByteArray("a,b,c\n"));

        auto frames = peer.answer_each({{4, reading_reply(speed_code, 41, true)}, {4, reading_reply(length_code, 9, true)}});
        const Ran ran = ctl(on_port(peer.slave_path(), {"watch", "--count", "1", "--output", record, "--append"}));
        QCOMPARE(ran.exit_code, 0);
        frames.get();
        const QList<QByteArray> rows = read_file(record).split('\n');
        // The header, the old row, the new row and the empty piece after the last line end; a
        // second header would make five.
        QCOMPARE(rows.size(), 4);
        QCOMPARE(rows[0], QByteArray("time,speed_m_min,length_m"));
        QVERIFY2(sample_line.match(QString::fromLatin1(rows[2])).hasMatch() && rows[2].endsWith(",12.0,0.7"), rows[2]);
        // Standard output gets a line for the person watching.
        QVERIFY2(ran.out.endsWith("Z  speed 12.0 m/min  length 0.7 m\n") && ran.out.count('\n') == 1,
                 qPrintable(ran.out));

        const QString fresh = dir.filePath("new.csv");
        auto more = peer.answer_each({{4, reading_reply(speed_code, 41, true)}, {4, reading_reply(length_code, 9, true)}});
        QCOMPARE(ctl(on_port(peer.slave_path(), {"watch", "--count", "1", "--output", fresh})).exit_code, 0);
        more.get();
        QVERIFY(read_file(fresh).startsWith("time,speed_m_min,length_m\n2026-"));
    }

    // Each row is on the disk as soon as its sample is in, not at the end of the
    // watch; and the longest interval, a day, is taken.
    void a_record_row_is_written_at_once()
    {
        QTemporaryDir dir;
        const QString record = dir.filePath("climb.csv");
        PtyPeer peer;
        auto served = peer.serve({}, std::chrono::milliseconds(3000));
        QProcess run;
        // The next sample is a day away, so the row found in the file cannot have been pushed out
        // by a later one or by the end of the watch.
        start_ctl(run, on_port(peer.slave_path(), {"watch", "--interval", "86400", "--output", record}));
        // The line for the person watching tells that the first sample is done; the file is read
        // straight after it.
        QTRY_VERIFY_WITH_TIMEOUT(run.canReadLine(), 8000);
        QVERIFY2(read_file(record).endsWith("Z,12.0,0.7\n"), read_file(record).constData());
        send_signal(run, SIGTERM);
        QCOMPARE(finish(run, 5000).exit_code, 0);
        served.get();
    }

    // An adapter that wiggles once: the same name is opened again, and the
    // record goes on after a gap.
    void a_watch_survives_losing_the_device()
    {
        QTemporaryDir dir;
        const QString link = dir.filePath("tovrane");
        auto first = std::make_unique<PtyPeer>();
        // The program knows the port only by this link, so the test can lead the same name to
        // another device later.
        QVERIFY(QFile::link(first->slave_path(), link));
        Exchanges two_samples;
        for (int k = 0; k < 2; ++k) {
            two_samples.push_back({4, reading_reply(speed_code, 41, true)});
            two_samples.push_back({4, reading_reply(length_code, 9, true)});
        }
        auto before = first->answer_each(two_samples);
        QProcess run;
        start_ctl(run, on_port(link, {"watch", "--interval", "0.5", "--count", "4"}));
        // Four frames are two full samples, half of the four asked for.
        QCOMPARE(before.get().size(), std::size_t{4});
        // Both rows are written: the line goes down between two samples.
        QTRY_VERIFY_WITH_TIMEOUT(run.peek(4096).count('\n') == 3, 5000);
        first->hang_up();
        // Meanwhile the name leads to a file that is no serial port: it is tried every 0.1 s,
        // some 40 times in 4 s (a loaded machine's late tries fewer), never in a tight loop.
        const QString no_port = dir.filePath("no-port");
        write_file(no_port, {});
        OpenCounter tried(no_port);
        // QFile::link does not replace a name that exists, so the old link has to go first.
        QFile::remove(link);
        QVERIFY(QFile::link(no_port, link));
        const int tries = tried.opens_after(4000ms);
        QVERIFY2(tries >= 10 && tries <= 60, qPrintable(QString::number(tries)));
        PtyPeer second;
        QFile::remove(link);
        QVERIFY(QFile::link(second.slave_path(), link));
        auto after = second.answer_each(two_samples);
        const Ran ran = finish(run, 15000);
        // Only the two samples still missing are taken on the new device: the count goes on over
        // the loss and does not start again.
        QCOMPARE(after.get().size(), std::size_t{4});
        QCOMPARE(ran.exit_code, 0);
        const QStringList rows = ran.out.split('\n', Qt::SkipEmptyParts);
        // One header and four rows, so no second header is written when the port is open again.
        QCOMPARE(rows.size(), 5);
        for (const QString& row : rows.mid(1))
            QVERIFY2(row.endsWith(",12.0,0.7"), qPrintable(row));
        const QStringList said = ran.err.split('\n', Qt::SkipEmptyParts);
        // One line for the loss and one for the return; the tries in between, some forty of them,
        // are not reported one by one.
        QCOMPARE(said.size(), 2);
        QVERIFY2(said[0].contains(" lost: the device was unplugged or hung up")
                     && said[0].endsWith("; opening it again every 0.1 s"), qPrintable(ran.err));
        QCOMPARE(said[1], QString("watch: serial port \"%1\" is open again; the watch goes on").arg(link));
    }

    void a_journal_records_every_exchange()
    {
        QTemporaryDir dir;
        const QString journal = dir.filePath("journal.csv");
        PtyPeer peer;
        // Four cases in one run: an echo, a reading, no answer at all, and a reply that is too
        // short.
        auto frames = peer.answer_each({{5, bytes_of(protocol::remote_mode_frame)},
                                        {4, reading_reply(length_code, 9)},
                                        {5, {}},
                                        {4, {0xC2, 0x07, 0x01}}});
        const Ran ran = ctl(QStringList{"--journal", journal}
                            + on_port(peer.slave_path(), {"remote", "monitor-length", "stop", "monitor-speed"}));
        QCOMPARE(ran.exit_code, 1);
        frames.get();
        const QString length_reply = QString::fromStdString(hex_of(reading_reply(length_code, 9)));
        // The lines without their times. An unanswered stop still counts as ok with an empty
        // received field, while the short reading puts its error in the result field, in quotes
        // because the text has commas in it.
        const QStringList expected{
            "time,source,action,sent,received,result",
            "tovrane-ctl,connect,,,ok",
            "tovrane-ctl,remote,A0 05 01 72 B3,A0 05 01 72 B3,ok",
            "tovrane-ctl,monitor-length,C2 05 D3 90," + length_reply + ",ok",
            "tovrane-ctl,monitor-length,,,ok",
            "tovrane-ctl,stop,A0 00 00 E2 71,,ok",
            "tovrane-ctl,monitor-speed,C2 07 12 11,C2 07 01,\"reply too short for a reading: 3 bytes, [194, 7, 1]\"",
        };
        QStringList lines = QString::fromLatin1(read_file(journal)).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), expected.size());
        QCOMPARE(lines[0], expected[0]);
        // Cuts off the time, which differs from run to run, and keeps the rest of the line for the
        // comparison; a line without a well-formed time does not match at all.
        const QRegularExpression stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z,(.*)$)");
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QRegularExpressionMatch line = stamped.match(lines[i]);
            QVERIFY2(line.hasMatch(), qPrintable(lines[i]));
            QCOMPARE(line.captured(1), expected[i]);
        }

        // Appended to, with no second header.
        auto again = peer.answer_each({{5, {1}}});
        QCOMPARE(ctl(QStringList{"--journal", journal} + on_port(peer.slave_path(), {"local"})).exit_code, 0);
        again.get();
        lines = QString::fromLatin1(read_file(journal)).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.count("time,source,action,sent,received,result"), 1);
        // The last line of a run that ends well is close, so the exchange is the one before it.
        QVERIFY2(lines.at(lines.size() - 2).endsWith(",tovrane-ctl,local,A0 05 00 B2 72,01,ok"),
                 qPrintable(lines.at(lines.size() - 2)));
        QVERIFY2(lines.last().endsWith(",tovrane-ctl,close,,,ok"), qPrintable(lines.last()));
    }

    void a_journal_is_never_a_record_and_continues_after_a_partial_line()
    {
        QTemporaryDir dir;
        const QString climb = dir.filePath("climb.csv");
        const QByteArray record = "time,speed_m_min,length_m\n2026-12-16T10:00:00.000Z,12.0,1.0\n";
        write_file(climb, record);
        PtyPeer peer;
        // A climb record given as the journal by mistake: its first line is not a journal's, so it
        // is refused as a usage error and the file stays as it was.
        const Ran refused = ctl(QStringList{"--journal", climb} + on_port(peer.slave_path(), {"local"}));
        QCOMPARE(refused.exit_code, 2);
        QVERIFY2(refused.err.startsWith("tovrane-ctl: the journal \"" + climb + "\": its first line is not"),
                 qPrintable(refused.err));
        QCOMPARE(read_file(climb), record);
        QVERIFY(peer.received(std::chrono::milliseconds(200)).empty());

        // A process that ended in the middle of an exchange left its line open.
        const QString journal = dir.filePath("journal.csv");
        // The last line has neither its received and result fields nor a line end, as an exchange
        // broken off leaves it.
        write_file(journal, "time,source,action,sent,received,result\n2026-12-16T10:00:00.000Z,tovrane-ctl,stop,A0 00 00 E2 71,");
        auto frames = peer.answer_each({{5, {1}}});
        QCOMPARE(ctl(QStringList{"--journal", journal} + on_port(peer.slave_path(), {"local"})).exit_code, 0);
        frames.get();
        const QStringList lines = QString::fromLatin1(read_file(journal)).split('\n');
        // The partial line stays as it was, and the new run begins on a line of its own instead of
        // running on from the last comma.
        QCOMPARE(lines.at(1), QString("2026-12-16T10:00:00.000Z,tovrane-ctl,stop,A0 00 00 E2 71,"));
        QVERIFY2(lines.at(2).endsWith(",tovrane-ctl,connect,,,ok"), qPrintable(lines.at(2)));
    }

    void a_journal_that_fails_later_stops_and_the_commands_go_on()
    {
        PtyPeer peer;
        auto frames = peer.answer_each({{5, {1}}, {5, {2}}});
        // /dev/full opens like any file, but each write to it fails with "No space left on
        // device", so the journal passes the opening and fails later.
        const Ran ran = ctl(QStringList{"--journal", "/dev/full"} + on_port(peer.slave_path(), {"local", "stop"}));
        QCOMPARE(ran.exit_code, 0);
        QCOMPARE(frames.get().size(), std::size_t{2});
        QCOMPARE(ran.out, QString("[1]\n[2]\n"));
        // One line for the whole run, although two commands and their entries followed: the
        // failure is said once and not for each entry.
        QCOMPARE(ran.err.count('\n'), 1);
        QVERIFY2(ran.err.startsWith("journal \"/dev/full\": writing failed: No space left on device"),
                 qPrintable(ran.err));
    }

    void a_lost_controller_ends_the_run_with_1()
    {
        QTemporaryDir dir;
        const QString journal = dir.filePath("journal.csv");
        // The simulator answers the first frame and then hangs up, so local succeeds and the loss
        // falls on a monitor-all.
        SimProcess sim({"--hangup-after", "1"});
        const Ran ran = ctl(QStringList{"--journal", journal}
                            + on_port(sim.port(), {"local", "monitor-all", "monitor-all", "stop"}));
        // The line of the action the loss cut short comes before the loss, as their times go.
        const QStringList lines = QString::fromLatin1(read_file(journal)).split('\n', Qt::SkipEmptyParts);
        // indexOf matches the expression against the whole line, which is why it has .* at both
        // ends.
        const qsizetype lost = lines.indexOf(QRegularExpression(".*,tovrane-ctl,lost,.*"));
        QVERIFY2(lost > 1 && lines.at(lost - 1).contains(",monitor-all,"), qPrintable(lines.join('\n')));
        for (qsizetype i = 2; i < lines.size(); ++i)
            QVERIFY2(lines[i - 1].left(23) <= lines[i].left(23), qPrintable(lines.join('\n')));
        QCOMPARE(ran.exit_code, 1);
        QVERIFY2(ran.out.startsWith("[160, 5, 0, 178, 114]\n"), qPrintable(ran.out));
        // The command that was cut short is named in an error, while stop, which never ran, must
        // not be mentioned.
        QVERIFY2(ran.err.contains(" lost: the device was unplugged or hung up")
                     && ran.err.contains("; port closed, the remaining commands are not run\n")
                     && ran.err.contains("monitor-all: ") && !ran.err.contains("stop: "),
                 qPrintable(ran.err));
    }
};

// Sets up a QCoreApplication, so these tests need no display; the programs they run are processes
// of their own.
QTEST_GUILESS_MAIN(CtlTest)
#include "ctl_test.moc"
