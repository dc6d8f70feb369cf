// tovrane-ctl program: a workout run against a controller played by a
// pseudo-terminal peer, with steps of a few seconds, timed at the peer.

#include "protocol/protocol.hpp"
#include "support/child_wait.hpp"
#include "support/ctl_process.hpp"
#include "support/pty_peer.hpp"

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <future>
#include <memory>
#include <fcntl.h>
#include <sys/wait.h>
#include <pty.h>
#include <unistd.h>

using Heard = PtyPeer::Heard;
using std::chrono::milliseconds;

namespace {

// Three steps: the third names only the speed.
const QByteArray three_steps = "# three short steps\n"
                               "6 speed 6 angle 10 warm-up\n"
                               "0:06 speed 14 angle 25   push\n"
                               "5 speed 6 rest  # the angle stays\n";
// The sums of the durations in three_steps: 6 s, then 0:06, which is 6 s as well, so the steps
// start at 0, 6 and 12, and the last one's 5 s bring the end to 17. Change them together with the
// text.
constexpr long three_steps_starts[] = {0, 6, 12};
constexpr long three_steps_total = 17;

// A first byte of 0xC2 marks a frame that reads a value; every other frame counts as a command.
// The test for an empty frame has to come first, since frame[0] would read past its end.
bool is_reading(const Bytes& frame)
{
    return !frame.empty() && frame[0] == 0xC2;
}

bool is_stop(const Bytes& frame)
{
    return frame == bytes_of(protocol::stop_frame);
}

// Keeps the order in which the peer heard them. Readings are left out because their number hangs
// on the timing of a run, while the commands form a fixed sequence that a test can compare whole.
std::vector<Bytes> commands_of(const std::vector<Heard>& heard)
{
    std::vector<Bytes> frames;
    for (const Heard& h : heard)
        if (!is_reading(h.frame))
            frames.push_back(h.frame);
    return frames;
}

// Negative when the second moment is the earlier one, which the lateness checks rely on to see a
// frame that came too soon. Parts of a millisecond are dropped towards zero.
qint64 ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration_cast<milliseconds>(to - from).count();
}

// Owns a directory of its own, which goes with everything in it when the object does. Keep the
// object alive until the run that reads the file, or writes a record or journal beside it, has
// ended.
class ProgramFile {
public:
    explicit ProgramFile(const QByteArray& text) : path_(dir_.filePath("climb.program")) { write_file(path_, text); }
    QString path() const { return path_; }
    QString in_dir(const QString& name) const { return dir_.filePath(name); }

private:
    // Declared before path_ because members are initialised in this order and path_ is built from
    // it.
    QTemporaryDir dir_;
    QString path_;
};

// Everything a program run wrote on a terminal of `columns` columns (0: the
// terminal does not say), standard output being that terminal.
QByteArray screen_of_a_run(const QByteArray& text, unsigned short columns)
{
    const ProgramFile program(text);
    PtyPeer peer;
    auto served = peer.serve();
    int master = -1, slave = -1;
    winsize size{};
    // Zero rows and columns are how a terminal that does not know its size reports it; the braces
    // above clear the fields not set here.
    size.ws_row = columns ? 24 : 0;
    size.ws_col = columns;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0)
        throw std::runtime_error("no pseudo-terminal for standard output");
    QProcess run;
    // The slave is opened by its name for the child, so its standard output is a terminal; through
    // QProcess's usual pipe it would see none.
    run.setStandardOutputFile(QString::fromLocal8Bit(ttyname(slave)));
    start_ctl(run, on_port(peer.slave_path(), {"program", "--interval", "0", program.path()}));
    // The output is read only after the run has ended, so until then the terminal has to hold all
    // of it: keep the programs given here short.
    const Ran ran = finish(run, 20000);
    served.get();
    QByteArray screen;
    // This process still holds the slave open, so a blocking read would wait for ever once the
    // output is used up. Non-blocking, read gives -1 instead and the loop ends.
    fcntl(master, F_SETFL, O_NONBLOCK);
    char chunk[4096];
    for (ssize_t n; (n = ::read(master, chunk, sizeof chunk)) > 0;)
        screen.append(chunk, n);
    ::close(master);
    ::close(slave);
    if (ran.exit_code != 0)
        throw std::runtime_error("the program on a terminal ended with " + std::to_string(ran.exit_code));
    return screen;
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot whose name ends in _data fills the table of
// rows for the test named before the ending. The timed tests share a pattern: serve() starts the
// peer, the program runs as a process of its own, and served.get() hands over what the peer heard
// with the time of each frame. Lateness is measured at the peer, so it includes the way through
// the port.
class ProgramTest : public QObject {
    Q_OBJECT

private slots:
    void the_dry_run_prints_the_expanded_timeline()
    {
        // Twelve steps come out of this: 1 before the block, 2 x (2 x 2 + 1) = 10 from the nested
        // blocks, and 1 after. A step that names just one setting keeps the other from the step
        // that ran before it, so rest is shown with angle 25 and the 1:00 step with speed 6.
        const ProgramFile program("2:00 speed 6 angle 10 warm-up\n"
                                  "repeat 2\n"
                                  "  repeat 2\n"
                                  "    0:30 speed 14 angle 25 push hard\n"
                                  "    30 speed 6 rest\n"
                                  "  end\n"
                                  "  1:00 angle 5\n"
                                  "end\n"
                                  "1:00:00 speed 0 angle 0\n");
        const Ran ran = ctl({"program", "--dry-run", program.path()});
        QCOMPARE(ran.err, QString());
        QCOMPARE(ran.exit_code, 0);
        // Speeds count in metres a minute, so 2 minutes at 6 make the 12 m in the sum below. The
        // last hour at speed 0 adds time and no distance.
        QCOMPARE(ran.out, QString("0:00:00  step 1 of 12  for 0:02:00  speed 6  angle 10  warm-up\n"
                                  "0:02:00  step 2 of 12  for 0:00:30  speed 14  angle 25  push hard\n"
                                  "0:02:30  step 3 of 12  for 0:00:30  speed 6  angle 25  rest\n"
                                  "0:03:00  step 4 of 12  for 0:00:30  speed 14  angle 25  push hard\n"
                                  "0:03:30  step 5 of 12  for 0:00:30  speed 6  angle 25  rest\n"
                                  "0:04:00  step 6 of 12  for 0:01:00  speed 6  angle 5\n"
                                  "0:05:00  step 7 of 12  for 0:00:30  speed 14  angle 25  push hard\n"
                                  "0:05:30  step 8 of 12  for 0:00:30  speed 6  angle 25  rest\n"
                                  "0:06:00  step 9 of 12  for 0:00:30  speed 14  angle 25  push hard\n"
                                  "0:06:30  step 10 of 12  for 0:00:30  speed 6  angle 25  rest\n"
                                  "0:07:00  step 11 of 12  for 0:01:00  speed 6  angle 5\n"
                                  "0:08:00  step 12 of 12  for 1:00:00  speed 0  angle 0\n"
                                  // 12 m + 4 x (7 + 3) m + 2 x 6 m
                                  "total 1:08:00  planned distance 64.0 m\n"));
    }

    void every_shipped_example_passes_the_dry_run()
    {
        const QDir examples(QStringLiteral(TOVRANE_EXAMPLES_DIR));
        const QStringList programs = examples.entryList({"*.program"}, QDir::Files);
        // An empty or wrong directory would let the loop below pass without checking a file. A new
        // example needs this number raised.
        QCOMPARE(programs.size(), 3);
        for (const QString& name : programs) {
            const Ran ran = ctl({"program", "--dry-run", examples.filePath(name)});
            QVERIFY2(ran.exit_code == 0 && ran.err.isEmpty(), qPrintable(name + ": " + ran.err));
            QVERIFY2(ran.out.contains("\ntotal "), qPrintable(ran.out));
        }
    }

    // As editors save them: a byte-order mark before the first line, CRLF line ends.
    void a_program_saved_with_a_byte_order_mark_runs()
    {
        // The literal is split because a hex escape takes in every hex digit that follows: joined,
        // \xBF and the 1 of 1:00 would become one escape. The label must come out as warm-up with
        // no carriage return behind it.
        const ProgramFile program("\xEF\xBB\xBF" "1:00 speed 6 angle 10 warm-up\r\n");
        const Ran ran = ctl({"program", "--dry-run", program.path()});
        QCOMPARE(ran.err, QString());
        QCOMPARE(ran.exit_code, 0);
        QVERIFY2(ran.out.startsWith("0:00:00  step 1 of 1  for 0:01:00  speed 6  angle 10  warm-up\n"), qPrintable(ran.out));
    }

    void every_fault_of_a_line_is_said()
    {
        // Both the duration (3, under 5) and the angle (70, over 65) are wrong, and one run has to
        // name the two, in the order they stand on the line.
        const ProgramFile program("3 speed 6 angle 70\n");
        const Ran ran = ctl({"program", "--dry-run", program.path()});
        QCOMPARE(ran.exit_code, 2);
        QCOMPARE(ran.err.split('\n', Qt::SkipEmptyParts),
                 QStringList({"tovrane-ctl: " + program.path() + ":1: a step lasts at least 5 s, not 3 s",
                              "tovrane-ctl: " + program.path() + ":1: angle 70 is out of range: 0 to 65"}));
    }

    // The largest values are taken; a label in double quotes may begin with any words.
    void the_largest_values_and_a_quoted_label_are_taken()
    {
        // Both limits belong to the range. Without the quotes the label would begin with the word
        // of a setting. The quotes themselves are not part of the label that is printed.
        const ProgramFile program("1:00 speed 20 angle 65 \"speed up 2\"\n");
        const Ran ran = ctl({"program", "--dry-run", program.path()});
        QCOMPARE(ran.err, QString());
        QCOMPARE(ran.exit_code, 0);
        QVERIFY2(ran.out.startsWith("0:00:00  step 1 of 1  for 0:01:00  speed 20  angle 65  speed up 2\n"),
                 qPrintable(ran.out));
    }

    void a_bad_file_is_said_with_its_line_and_nothing_is_sent_data()
    {
        // Each row's text must raise exactly one message; said holds its beginning after the
        // file's path. That is a line number, counted from 1 with comments and blank lines
        // included, or just a colon when the fault belongs to the whole file.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("said");
        QTest::newRow("a speed out of range") << QByteArray("# warm\n\n3:00 speed 6 angle 10\n1:00 speed 21 angle 5\n")
                                              << ":4: speed 21 is out of range: 0 to 20";
        QTest::newRow("an angle out of range") << QByteArray("1:00 speed 6 angle 66\n") << ":1: angle 66 is out of range";
        QTest::newRow("a negative speed") << QByteArray("1:00 speed -1 angle 6\n") << ":1: speed -1 is out of range";
        QTest::newRow("a speed that is no number") << QByteArray("1:00 speed fast angle 6\n")
                                                   << ":1: speed needs a whole number, not 'fast'";
        QTest::newRow("a step too short") << QByteArray("4 speed 6 angle 10\n") << ":1: a step lasts at least 5 s";
        QTest::newRow("a bad duration") << QByteArray("1:75 speed 6 angle 10\n") << ":1: '1:75' is not a duration";
        QTest::newRow("the first step without an angle") << QByteArray("\n1:00 speed 6 easy\n")
                                                         << ":2: the first step names both speed and angle";
        QTest::newRow("a setting twice") << QByteArray("1:00 speed 6 angle 10 speed 7\n") << ":1: speed is given twice";
        QTest::newRow("repeat 0") << QByteArray("1:00 speed 6 angle 10\nrepeat 0\n1:00\nend\n")
                                  << ":2: repeat needs a count from 1 to 1000";
        QTest::newRow("repeat 1001") << QByteArray("1:00 speed 6 angle 10\nrepeat 1001\n1:00\nend\n")
                                     << ":2: repeat needs a count from 1 to 1000";
        QTest::newRow("an end too many") << QByteArray("1:00 speed 6 angle 10\nend\n") << ":2: 'end' without a 'repeat'";
        // A misspelt keyword gets a hint and is read as meant: its block brings no error of its own.
        QTest::newRow("repaet") << QByteArray("1:00 speed 6 angle 10\nrepaet 3\n  1:00\nend\n")
                                << ":2: 'repaet' is not a duration (SS, M:SS or H:MM:SS) nor 'repeat' or 'end': "
                                   "did you mean repeat?";
        QTest::newRow("repaet without its count") << QByteArray("1:00 speed 6 angle 10\nrepaet\n  1:00\nend\n")
                                                  << ":2: 'repaet' is not a duration (SS, M:SS or H:MM:SS) nor "
                                                     "'repeat' or 'end': did you mean repeat?";
        QTest::newRow("END") << QByteArray("1:00 speed 6 angle 10\nrepeat 2\n  1:00\nEND\n")
                             << ":4: 'END' is not a duration (SS, M:SS or H:MM:SS) nor 'repeat' or 'end': "
                                "did you mean end? (keywords are lower case)";
        QTest::newRow("an end with more on its line") << QByteArray("1:00 speed 6 angle 10\nrepeat 2\n  1:00\nend 2\n")
                                                      << ":4: 'end' stands alone on its line";
        QTest::newRow("a repeat left open") << QByteArray("1:00 speed 6 angle 10\nrepeat 2\n  1:00\n")
                                            << ":2: 'repeat' without its 'end'";
        QTest::newRow("an empty block") << QByteArray("1:00 speed 6 angle 10\nrepeat 2\nend\n")
                                        << ":3: the repeat block holds no step";
        // 12 h and 1000 x 1 h pass the limit. The line named is 3, the repeated step, not the end
        // that closes the block.
        QTest::newRow("more than 24 hours") << QByteArray("12:00:00 speed 6 angle 10\nrepeat 1000\n 1:00:00\nend\n")
                                            << ":3: the program lasts more than 24 hours";
        QTest::newRow("no step") << QByteArray("# nothing yet\n\n") << ": the program holds no step";
        QTest::newRow("1:60") << QByteArray("1:60 speed 6 angle 10\n") << ":1: '1:60' is not a duration";
        // Misspelt or wrongly cased settings would otherwise be a label, and the step run at the previous speed.
        QTest::newRow("Speed, angel") << QByteArray("1:00 speed 14 angle 40\n0:30 Speed 4 angel 10 recover\n")
                                      << ":2: 'Speed' reads like a setting: did you mean speed?";
        QTest::newRow("angel") << QByteArray("1:00 speed 6 angle 10\n0:30 speed 4 angel 10 recover\n")
                               << ":2: 'angel' reads like a setting: did you mean angle?";
        QTest::newRow("sped") << QByteArray("1:00 speed 6 angle 10\n1:00 sped 12\n")
                              << ":2: 'sped' reads like a setting: did you mean speed?";
        // The non-breaking space (C2 A0 in UTF-8) does not part words here, so speed and 12 arrive
        // as a single word and the message quotes it whole. The literals are split before 12 so
        // that its digits do not join the hex escape.
        QTest::newRow("speed and a non-breaking space") << QByteArray("1:00 speed 6 angle 10\n1:00 speed\xC2\xA0" "12\n")
                                                        << QString::fromUtf8(":2: 'speed\xC2\xA0" "12' reads like a setting: did you mean speed?");
        QTest::newRow("a word and a number") << QByteArray("1:00 speed 6 angle 10\n1:00 pace 12\n")
                                             << ":2: 'pace 12' reads like a setting, but only speed N and angle N are";
        QTest::newRow("a carriage return in a label") << QByteArray("1:00 speed 6 angle 10 push\rhard\n")
                                                      << ":1: the label holds a control character";
        QTest::newRow("a DEL in a label") << QByteArray("1:00 speed 6 angle 10 push\x7Fhard\n")
                                          << ":1: the label holds a control character";
        QTest::newRow("75,000 repeats within each other")
            << (QByteArray("1:00 speed 6 angle 10\n") + QByteArray("repeat 2\n").repeated(75000) + QByteArray("1:00\n")
                + QByteArray("end\n").repeated(75000))
            << ":102: repeat blocks nest more than 100 deep";
    }

    void a_bad_file_is_said_with_its_line_and_nothing_is_sent()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, said);
        const ProgramFile program(text);
        PtyPeer peer;
        // A port that works is given, so that silence at the peer shows the whole file is checked
        // before the first frame, even when the fault stands on a late line.
        const Ran ran = ctl(on_port(peer.slave_path(), {"program", program.path()}));
        QCOMPARE(ran.exit_code, 2);
        QCOMPARE(ran.out, QString());
        const QStringList lines = ran.err.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith("tovrane-ctl: " + program.path() + said), qPrintable(ran.err));
        QCOMPARE(peer.received(milliseconds(200)), Bytes{});
    }

    // The program command's own option in the wrong place is told where it goes.
    void an_option_in_the_wrong_place_is_told_where_it_goes_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("said");
        QTest::newRow("after the file") << QStringList{"program", "climb.program", "--dry-run"}
                                        << "tovrane-ctl: option --dry-run after the program's file: it goes before it, "
                                           "as in program --dry-run FILE\n";
        QTest::newRow("before the command") << QStringList{"--dry-run", "program", "climb.program"}
                                            << "tovrane-ctl: --dry-run is an option of program (or watch): it goes "
                                               "after the command, as in program --dry-run FILE\n";
    }

    void an_option_in_the_wrong_place_is_told_where_it_goes()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, said);
        const Ran ran = ctl(arguments);
        QCOMPARE(ran.exit_code, 2);
        QVERIFY2(ran.err.startsWith(said), qPrintable(ran.err));
    }

    void a_file_that_cannot_be_read_exits_2_naming_it()
    {
        const Ran ran = ctl({"program", "--dry-run", "/nonexistent/climb.program"});
        QCOMPARE(ran.exit_code, 2);
        QCOMPARE(ran.err, QString("tovrane-ctl: /nonexistent/climb.program: cannot read it: No such file or directory\n"));
    }

    void steps_keep_to_time_and_samples_never_delay_them_data()
    {
        QTest::addColumn<QString>("interval");
        // The samples expected in the 17 s of three_steps. A sample needs 2 x 1.1 s and 0.1 s to
        // spare, 2.3 s in all, before the next due time. With --interval 5 the slots at 5, 10 and
        // 15 s would end at 7.3, 12.3 and 17.3 s, past the due times 6, 12 and 17, so the count is
        // 0.
        QTest::addColumn<int>("rows");
        // Every five seconds: no sample fits before a step that is due, so none is taken.
        QTest::newRow("--interval 5") << "5" << 0;
        QTest::newRow("--interval 0") << "0" << 3;
        // The slot at 3.7 s: a sample's time, 2 x 1.1 s, and 0.1 s to spare end
        // right at step 2 (6 s). The later slots come while set-points go out,
        // or too near the next step.
        QTest::newRow("--interval 3.7") << "3.7" << 1;
    }

    void steps_keep_to_time_and_samples_never_delay_them()
    {
        QFETCH(QString, interval);
        QFETCH(int, rows);
        const ProgramFile program(three_steps);
        const QString record = program.in_dir("climb.csv");
        const QString journal = program.in_dir("journal.csv");
        PtyPeer peer;
        // ctl() returns only when the program has ended, so the peer must be answering before the
        // call.
        auto served = peer.serve();
        const Ran ran = ctl(QStringList{"--journal", journal}
                                + on_port(peer.slave_path(), {"program", "--interval", interval, "--output", record,
                                                              program.path()}),
                            60000);
        const std::vector<Heard> heard = served.get();
        QCOMPARE(ran.err, QString());
        QCOMPARE(ran.exit_code, 0);
        // In a step that sets both, the angle goes out before the speed. Step 3 names only the
        // speed, so it sends one frame where step 2 sends two. Start comes once, after the first
        // step's settings.
        QCOMPARE(commands_of(heard),
                 (std::vector<Bytes>{bytes_of(protocol::remote_mode_frame), protocol::angle_frame(10),
                                     protocol::speed_frame(6), bytes_of(protocol::start_frame),
                                     protocol::angle_frame(25), protocol::speed_frame(14), protocol::speed_frame(6),
                                     bytes_of(protocol::stop_frame)}));
        // Each step's first frame, and Stop, within 0.3 s after its due time from t0.
        const auto t0 = heard.at(1).at;
        const std::vector<std::size_t> firsts{1, 5, 7};
        // Maps the n-th command to its place in heard, as readings may lie between the commands.
        std::vector<std::size_t> at_command;
        for (std::size_t i = 0; i < heard.size(); ++i)
            if (!is_reading(heard[i].frame))
                at_command.push_back(i);
        // Taken from the sequence above: command 0 is remote mode, 1 the angle of step 1, 4 the
        // angle of step 2, 6 the speed of step 3 and 7 Stop. A change to the frames of a step
        // moves these numbers.
        const std::size_t step_first_index[] = {at_command[1], at_command[4], at_command[6], at_command[7]};
        const long due_seconds[] = {three_steps_starts[0], three_steps_starts[1], three_steps_starts[2],
                                    three_steps_total};
        for (int k = 0; k < 4; ++k) {
            const qint64 late = ms_between(t0, heard[step_first_index[k]].at) - due_seconds[k] * 1000;
            qInfo("interval %s: %s %lld ms late", qPrintable(interval), k < 3 ? "step first frame" : "Stop",
                  static_cast<long long>(late));
            // Due times are counted from the moment the peer heard step 1's angle. If that frame
            // was heard a little late, a punctual later one seems early, hence the 20 ms allowed
            // before the due time.
            QVERIFY2(late >= -20 && late <= 300, qPrintable(QString("frame %1 is %2 ms off its due time").arg(k).arg(late)));
        }
        const qsizetype readings = std::count_if(heard.begin(), heard.end(), [](const Heard& h) { return is_reading(h.frame); });
        QCOMPARE(readings, 2 * rows);

        // The record holds the samples; standard output a line a step, a line a sample, and the end.
        const QList<QByteArray> lines = read_file(record).split('\n');
        // The header, the samples, and the empty piece that split gives after the last line break.
        QCOMPARE(lines.size(), rows + 2);
        QCOMPARE(lines.first(), QByteArray("time,speed_m_min,length_m"));
        // The peer's answers are the same each time, so only the time at the front differs from
        // row to row.
        for (const QByteArray& row : lines.mid(1, rows))
            QVERIFY2(row.endsWith("Z,12.0,0.7"), row.constData());
        const QStringList out = ran.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(out.size(), 3 + rows + 1);
        QCOMPARE(out.first(), QString("0:00:00  step 1 of 3  warm-up  speed 6  angle 10"));
        QVERIFY(out.contains("0:00:12  step 3 of 3  rest  speed 6  angle 25"));
        QCOMPARE(out.last(), QString("0:00:17  end of the program  Stop sent"));
        QVERIFY2(!ran.out.contains('\r') && !ran.out.contains('\033'), qPrintable(ran.out));

        // The journal names each step's start before its frames, and ends with Stop.
        const QString journaled = QString::fromLatin1(read_file(journal));
        for (const char* action : {",step 1 warm-up,,,ok\n", ",step 2 push,,,ok\n", ",step 3 rest,,,ok\n",
                                   ",stop,A0 00 00 E2 71,A0 00 00 E2 71,ok\n"})
            QVERIFY2(journaled.contains(action), qPrintable(journaled));
        // The frame for speed 6 goes out in step 1 and again in step 3, so the last one in the
        // journal is the one to compare with step 3's line.
        QVERIFY(journaled.indexOf("step 3 rest") < journaled.lastIndexOf(",speed,A0 02 06"));
        QCOMPARE(journaled.count(",monitor-speed,C2 07 12 11,"), rows);
    }

    void a_record_is_never_overwritten_and_appended_on_a_line_of_its_own()
    {
        const ProgramFile program("6 speed 6 angle 10\n");
        const QString record = program.in_dir("climb.csv");
        // The last row breaks off inside a number, without a line break. Appending straight after
        // it would run the old row and the new one together.
        write_file(record, "time,speed_m_min,length_m\n2026-12-16T10:00:00.000Z,12.0,1.0\n2026-12-16T10:00:05.000Z,12.");
        PtyPeer peer;
        const Ran refused = ctl(on_port(peer.slave_path(), {"program", "--output", record, program.path()}));
        QCOMPARE(refused.exit_code, 2);
        QVERIFY2(refused.err.startsWith("tovrane-ctl: program --output \""), qPrintable(refused.err));
        QCOMPARE(peer.received(milliseconds(200)), Bytes{});

        auto served = peer.serve();
        const Ran ran = ctl(on_port(peer.slave_path(), {"program", "--interval=0", "--output", record, "--append",
                                                        program.path()}));
        served.get();
        QCOMPARE(ran.exit_code, 0);
        const QList<QByteArray> rows = read_file(record).split('\n');
        // The header, the old whole row, the old broken row, one new row, and the empty piece
        // after the last line break. So no second header is written, and the broken row is kept as
        // it was.
        QCOMPARE(rows.size(), 5);
        QCOMPARE(rows[2], QByteArray("2026-12-16T10:00:05.000Z,12."));
        QVERIFY2(rows[3].startsWith("20") && rows[3].endsWith("Z,12.0,0.7"), rows[3].constData());
    }

    void every_end_sends_stop_at_once_data()
    {
        QTest::addColumn<int>("signal_number");
        QTest::addColumn<int>("exit_code");
        // Exit codes follow the shell's rule, 128 plus the signal's number: SIGINT is 2 and gives
        // 130, SIGTERM is 15 and gives 143. The last row's 141 is 128 + 13, the number of SIGPIPE.
        QTest::newRow("SIGINT") << int(SIGINT) << 130;
        QTest::newRow("SIGTERM") << int(SIGTERM) << 143;
        QTest::newRow("SIGHUP (a real terminal closing: a_closed_terminal_sends_stop_every_time)") << int(SIGHUP) << 129;
        QTest::newRow("SIGQUIT, Ctrl+backslash") << int(SIGQUIT) << 131;
        QTest::newRow("SIGUSR1") << int(SIGUSR1) << 138;
        QTest::newRow("SIGUSR2") << int(SIGUSR2) << 140;
        QTest::newRow("SIGALRM") << int(SIGALRM) << 142;
        // 0: standard output closed by its reader, as `| head -1` does.
        QTest::newRow("standard output closed") << 0 << 141;
    }

    void every_end_sends_stop_at_once()
    {
        QFETCH(int, signal_number);
        QFETCH(int, exit_code);
        const ProgramFile program("1:00 speed 6 angle 10 long\n");
        PtyPeer peer;
        auto served = peer.serve();
        const QStringList arguments = on_port(peer.slave_path(), {"program", "--interval", "0", program.path()});
        QProcess run;
        if (signal_number)
            start_ctl(run, arguments);
        else
            start_ctl_into_head(run, 1, arguments);
        // Running: the first line is out, and a sample is under way after Start.
        QTRY_VERIFY_WITH_TIMEOUT(run.canReadLine(), 5000);
        QTest::qWait(4500);
        const auto ended_at = std::chrono::steady_clock::now();
        // In the row without a signal nothing is done here: head has left after its one line, and
        // the program finds out when it writes again.
        if (signal_number)
            send_signal(run, signal_number);
        const Ran ran = finish(run, 10000);
        const std::vector<Heard> heard = served.get();
        QCOMPARE(ran.exit_code, exit_code);
        QVERIFY(!heard.empty());
        QVERIFY2(is_stop(heard.back().frame), "the last frame is Stop");
        if (signal_number) {
            const qint64 took = ms_between(ended_at, heard.back().at);
            QVERIFY2(took <= 300, qPrintable(QString("Stop came %1 ms after the signal").arg(took)));
        }
        QVERIFY2(ran.err.contains(" in step 1 (long); Stop sent"), qPrintable(ran.err));
    }

    // Two signals well under a millisecond apart, as a closing terminal sends
    // them, half a second into Start's read: the second hurries nothing.
    void two_signals_at_once_still_send_stop_data()
    {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("second");
        QTest::newRow("SIGHUP twice") << int(SIGHUP) << int(SIGHUP);
        QTest::newRow("SIGINT, then SIGTERM") << int(SIGINT) << int(SIGTERM);
    }

    void two_signals_at_once_still_send_stop()
    {
        QFETCH(int, first);
        QFETCH(int, second);
        const ProgramFile program("1:00 speed 6 angle 10 long\n");
        PtyPeer peer;
        auto served = peer.serve();
        QProcess run;
        start_ctl(run, on_port(peer.slave_path(), {"program", "--interval", "0", program.path()}));
        // Remote mode, angle, speed and Start make the four frames.
        QVERIFY(QTest::qWaitFor([&] { return peer.frames_heard.load() >= 4; }, 10000));  // Start is out
        QTest::qWait(500);
        send_signal(run, first);
        send_signal(run, second);
        const Ran ran = finish(run, 10000);
        const std::vector<Heard> heard = served.get();
        // Either may be taken as the first: handlers of two signals at once nest.
        QVERIFY2(ran.exit_code == 128 + first || ran.exit_code == 128 + second, qPrintable(QString::number(ran.exit_code)));
        QVERIFY2(is_stop(heard.back().frame), "the last frame is Stop");
        QVERIFY2(ran.err.contains("Stop sent"), qPrintable(ran.err));
    }

    // A shell on a pseudo-terminal runs the program in its foreground; the
    // terminal closes (its master side), as a closed window or a dropped ssh
    // session closes it: the shell and the kernel each send SIGHUP.
    void a_closed_terminal_sends_stop_every_time()
    {
        const ProgramFile program("30 speed 6 angle 10 long\n");
        // The close comes 0, 300, 600 and so on up to 2100 ms after the first frame is seen, so it
        // falls on different moments of the run's beginning.
        for (int attempt = 0; attempt < 8; ++attempt) {
            PtyPeer peer;
            auto served = peer.serve({}, milliseconds(15000));
            int master = -1;
            // forkpty makes the slave the controlling terminal of the child and its standard
            // input, output and error. That tie is what turns the closing of the master into a
            // hang-up.
            const pid_t shell = forkpty(&master, nullptr, nullptr, nullptr);
            QVERIFY(shell >= 0);
            // execlp comes back only if it failed. _exit then ends the child without running the
            // exit handlers copied from the test process.
            if (shell == 0) {
                ::execlp("bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            const QByteArray command = QByteArray(TOVRANE_CTL_PATH) + " -p " + peer.slave_path().toLocal8Bit()
                + " program --interval 0 " + program.path().toLocal8Bit() + "\n";
            QVERIFY(::write(master, command.constData(), command.size()) == command.size());
            // Running: a frame or more out, then the terminal goes at another moment each time.
            QVERIFY(QTest::qWaitFor([&] { return peer.frames_heard.load() >= 1; }, 10000));
            QTest::qWait(300 * attempt);
            ::close(master);
            QVERIFY2(wait_for_child(shell, milliseconds(20000)),
                     qPrintable(QString("attempt %1: the shell did not end within 20 s").arg(attempt)));
            const std::vector<Heard> heard = served.get();
            QVERIFY2(!heard.empty() && is_stop(heard.back().frame),
                     qPrintable(QString("attempt %1: the last frame is not Stop").arg(attempt)));
        }
    }

    // Ctrl+Z: Stop, then the process suspends; continued, it ends (128 + 20)
    // and does not go on by itself.
    void ctrl_z_sends_stop_then_suspends_and_ends_when_continued()
    {
        const ProgramFile program("1:00 speed 6 angle 10 long\n");
        PtyPeer peer;
        auto served = peer.serve({}, milliseconds(10000), milliseconds(2000));
        QProcess run;
        start_ctl(run, on_port(peer.slave_path(), {"program", "--interval", "0", program.path()}));
        QVERIFY(QTest::qWaitFor([&] { return peer.frames_heard.load() >= 5; }, 10000));
        send_signal(run, SIGTSTP);
        const QString stat = QString("/proc/%1/stat").arg(run.processId());
        // The third field of /proc/PID/stat, index 2, is the state, and T is a process stopped by
        // a signal. It is polled because the program sends Stop first and suspends afterwards.
        QVERIFY(QTest::qWaitFor([&] { return read_file(stat).split(' ').value(2) == "T"; }, 5000));
        // Collected before SIGCONT goes out, so the Stop found here was sent before the program
        // went on.
        const std::vector<Heard> heard = served.get();
        QVERIFY2(is_stop(heard.back().frame), "Stop before it suspended");
        // What it says is on the terminal while it is suspended, not only once it goes on.
        QString said;
        // Each read empties what has arrived, and the message may come in pieces, so the text is
        // gathered over the rounds.
        QVERIFY2(QTest::qWaitFor([&] {
                     said += QString::fromLocal8Bit(run.readAllStandardError());
                     return said.contains("continued (fg), it ends here");
                 }, 3000),
                 qPrintable(said));
        QVERIFY2(said.contains("program: stopped by Ctrl+Z in step 1 (long); Stop sent"), qPrintable(said));
        send_signal(run, SIGCONT);
        const Ran ran = finish(run, 5000);
        QCOMPARE(ran.exit_code, 148);
    }

    // A process held still past a step's due time (SIGSTOP, a suspended
    // computer): the overdue step never goes out; Stop does, and the line says how late.
    void a_step_found_late_ends_the_program_with_stop()
    {
        const ProgramFile program("6 speed 6 angle 10 warm-up\n6 speed 14 angle 25 push\n");
        PtyPeer peer;
        auto served = peer.serve();
        QProcess run;
        start_ctl(run, on_port(peer.slave_path(), {"program", "--interval", "5", program.path()}));
        QVERIFY(QTest::qWaitFor([&] { return peer.frames_heard.load() >= 4; }, 10000));
        QTest::qWait(1000);
        // SIGSTOP cannot be caught, so unlike with SIGTSTP the program has no chance to send Stop
        // first.
        send_signal(run, SIGSTOP);
        // With the second before it, at least 7.5 s have gone by since Start was heard, while step
        // 2 was due at 6 s.
        QTest::qWait(6500);
        send_signal(run, SIGCONT);
        const Ran ran = finish(run, 10000);
        const std::vector<Heard> heard = served.get();
        QCOMPARE(ran.exit_code, 1);
        QVERIFY(is_stop(heard.back().frame));
        // Speed 14 belongs to step 2 alone, so its frame anywhere would mean the overdue step was
        // sent.
        QVERIFY2(std::none_of(heard.begin(), heard.end(), [](const Heard& h) { return h.frame == protocol::speed_frame(14); }),
                 "the overdue step went out");
        QVERIFY2(ran.err.contains(QRegularExpression("step 2 \\(push\\): \\d+ ms late: the program cannot keep time; Stop sent")),
                 qPrintable(ran.err));
    }

    // A command nobody answered: the program cannot know the machine's state.
    // It ends with Stop (exit 1), or, when Stop itself is not answered at
    // the end, says so and exits 1, never 0.
    void an_unanswered_frame_ends_the_program_with_1_data()
    {
        // Each row gives a program, the frame the peer leaves unanswered, and the whole text
        // expected on standard error. A failure in a step is said with the step's number and
        // label; the last row names no step, because all have run by then.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<Bytes>("unanswered");
        QTest::addColumn<QString>("said");
        QTest::newRow("a set-point") << three_steps << protocol::speed_frame(14)
                                     << "step 2 (push): speed 14: no reply within 1 s; Stop sent\n";
        QTest::newRow("Start") << QByteArray("6 speed 6 angle 10 warm-up\n") << bytes_of(protocol::start_frame)
                               << "step 1 (warm-up): start: no reply within 1 s; Stop sent\n";
        QTest::newRow("Stop, at the program's end")
            << QByteArray("6 speed 6 angle 10 warm-up\n") << bytes_of(protocol::stop_frame)
            << "program: at its end, Stop was sent and not answered: make sure the machine has stopped (is it "
               "switched on, and in remote mode?)\n";
    }

    void an_unanswered_frame_ends_the_program_with_1()
    {
        QFETCH(QByteArray, text);
        QFETCH(Bytes, unanswered);
        QFETCH(QString, said);
        const ProgramFile program(text);
        PtyPeer peer;
        auto served = peer.serve([&](const Bytes& frame) { return frame == unanswered; });
        const Ran ran = ctl(on_port(peer.slave_path(), {"program", "--interval", "0", program.path()}), 30000);
        const std::vector<Heard> heard = served.get();
        QCOMPARE(ran.err, said);
        QCOMPARE(ran.exit_code, 1);
        const std::vector<Bytes> commands = commands_of(heard);
        QCOMPARE(commands.back(), bytes_of(protocol::stop_frame));
        // The unanswered frame and Stop must be neighbours, so the program neither repeats the
        // frame nor goes on to the next. When Stop is the frame in question there is no such pair
        // to look for.
        if (unanswered != bytes_of(protocol::stop_frame))
            QCOMPARE(commands.at(commands.size() - 2), unanswered);  // nothing went out between
        QVERIFY2(!ran.out.contains("end of the program"), qPrintable(ran.out));
    }

    // The adapter goes away in step 1 and comes back under the same name:
    // Stop goes out on it, and nothing else; the program never resumes.
    void a_lost_device_ends_the_program_and_gets_stop_once_it_is_back()
    {
        const ProgramFile program("8 speed 6 angle 10 warm-up\n8 speed 14 angle 25 push\n");
        // A symbolic link plays the adapter's name: it can point to another pseudo-terminal later,
        // while the program keeps using the same path.
        const QString link = program.in_dir("tovrane");
        auto first = std::make_unique<PtyPeer>();
        QVERIFY(QFile::link(first->slave_path(), link));
        auto before = first->serve({}, milliseconds(3000));
        QProcess run;
        start_ctl(run, on_port(link, {"program", "--interval", "0", program.path()}));
        QTRY_VERIFY_WITH_TIMEOUT(run.canReadLine(), 5000);
        QTest::qWait(3600);  // Start is answered
        first->hang_up();
        before.get();
        QTest::qWait(1500);
        PtyPeer second;
        // The old link has to go first, as QFile::link does not replace an existing name.
        QFile::remove(link);
        QVERIFY(QFile::link(second.slave_path(), link));
        auto after = second.serve({}, milliseconds(4000));
        const Ran ran = finish(run, 20000);
        const std::vector<Heard> heard = after.get();
        QCOMPARE(ran.exit_code, 1);
        // One frame in all: no remote mode, no settings and no Start go to the device that came
        // back.
        QCOMPARE(heard.size(), std::size_t{1});
        QVERIFY(is_stop(heard.front().frame));
        QVERIFY2(ran.err.contains(" lost: the device was unplugged or hung up")
                     && ran.err.contains("program: serial port \"" + link + "\" is open again; Stop sent and answered"),
                 qPrintable(ran.err));
        QVERIFY2(!ran.out.contains("step 2"), qPrintable(ran.out));
    }

    // Ctrl+S on the terminal (XOFF) for the whole run: no write to it can go
    // through, and the steps and Stop still go out on time; once the terminal
    // reads again (Ctrl+Q), every line is on it.
    void a_terminal_that_stops_reading_never_holds_up_the_steps()
    {
        const ProgramFile program("6 speed 6 angle 10 warm-up\n6 speed 14 angle 25 push\n");
        PtyPeer peer;
        auto served = peer.serve();
        int master = -1, slave = -1;
        QVERIFY(openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
        constexpr char xoff = 0x13, xon = 0x11;
        // A byte written to the master counts as typed, so this stops the terminal's output. It
        // goes in before the program starts, so that its first line is already held.
        QVERIFY(::write(master, &xoff, 1) == 1);
        QProcess run;
        run.setStandardOutputFile(QString::fromLocal8Bit(ttyname(slave)));
        run.setStandardErrorFile(QString::fromLocal8Bit(ttyname(slave)));
        start_ctl(run, on_port(peer.slave_path(), {"program", "--interval", "0", program.path()}));
        // Watched at the peer, because while the terminal is stopped its output tells nothing.
        QVERIFY(QTest::qWaitFor([&] { return peer.stops_heard.load() > 0; }, 20000));
        QVERIFY(::write(master, &xon, 1) == 1);
        QByteArray screen;
        const auto drain = [&] {
            char chunk[4096];
            fcntl(master, F_SETFL, O_NONBLOCK);
            for (ssize_t n; (n = ::read(master, chunk, sizeof chunk)) > 0;)
                screen.append(chunk, n);
        };
        // Emptied again and again during the wait: output that filled the terminal's buffer could
        // otherwise keep the program from ending.
        QVERIFY(QTest::qWaitFor([&] { drain(); return run.state() == QProcess::NotRunning; }, 10000));
        drain();
        ::close(master);
        ::close(slave);
        const std::vector<Heard> heard = served.get();
        QCOMPARE(run.exitCode(), 0);
        const auto t0 = heard.at(1).at;
        const auto push = std::find_if(heard.begin(), heard.end(), [](const Heard& h) { return h.frame == protocol::angle_frame(25); });
        QVERIFY(push != heard.end());
        // 6 s for step 2, and 6 + 6 = 12 s for Stop, both from step 1's angle frame, with the same
        // limits as in the timing test.
        for (const auto& [what, at, due_ms] : {std::tuple{"step 2", push->at, 6000}, std::tuple{"Stop", heard.back().at, 12000}}) {
            const qint64 late = ms_between(t0, at) - due_ms;
            QVERIFY2(late >= -20 && late <= 300, qPrintable(QString("%1 is %2 ms off its due time").arg(what).arg(late)));
        }
        QVERIFY2(screen.contains("0:00:06  step 2 of 2  push  speed 14  angle 25")
                     && screen.contains("0:00:12  end of the program  Stop sent"),
                 screen.constData());
    }

    // The adapter goes in step 1 and is opened again every 0.1 s for 10 s:
    // back half a second before the last try, it gets Stop; never back, the
    // program says that Stop could not be sent.
    void a_lost_device_is_tried_for_10_s_data()
    {
        QTest::addColumn<int>("back_after_ms");  // after the journal's loss line; 0: never
        QTest::newRow("back 9.5 s after it was lost") << 9500;
        QTest::newRow("never back") << 0;
    }

    void a_lost_device_is_tried_for_10_s()
    {
        QFETCH(int, back_after_ms);
        const ProgramFile program("1:00 speed 6 angle 10 long\n");
        const QString link = program.in_dir("tovrane");
        const QString journal = program.in_dir("journal.csv");
        auto first = std::make_unique<PtyPeer>();
        QVERIFY(QFile::link(first->slave_path(), link));
        auto before = first->serve({}, milliseconds(3000));
        QProcess run;
        start_ctl(run, QStringList{"--journal", journal} + on_port(link, {"program", "--interval", "0", program.path()}));
        QVERIFY(QTest::qWaitFor([&] { return first->frames_heard.load() >= 5; }, 10000));  // sampling after Start
        first->hang_up();
        // With the link gone the path cannot be opened at all until the test makes it again.
        QFile::remove(link);
        before.get();
        // When the program found the loss: the tries are counted from there.
        QByteArray lost;
        QVERIFY(QTest::qWaitFor([&] {
            for (const QByteArray& line : read_file(journal).split('\n'))
                if (line.contains(",lost,"))
                    lost = line;
            return !lost.isEmpty();
        }, 5000));
        const qint64 lost_at = QDateTime::fromString(QString::fromLatin1(lost.split(',').first()), Qt::ISODateWithMs)
                                   .toMSecsSinceEpoch();
        std::unique_ptr<PtyPeer> second;
        std::future<std::vector<Heard>> after;
        if (back_after_ms) {
            // Counted from the time in the journal, not from hang_up(): if 300 ms have passed
            // since the loss, 9200 ms are left to wait. The return then keeps its distance from
            // the last try however long the loss took to be seen.
            QTest::qWait(static_cast<int>(lost_at + back_after_ms - QDateTime::currentMSecsSinceEpoch()));
            second = std::make_unique<PtyPeer>();
            QVERIFY(QFile::link(second->slave_path(), link));
            after = second->serve({}, milliseconds(4000));
        }
        const Ran ran = finish(run, 20000);
        QCOMPARE(ran.exit_code, 1);
        if (back_after_ms) {
            const std::vector<Heard> heard = after.get();
            QVERIFY2(heard.size() == 1 && is_stop(heard.front().frame), qPrintable(ran.err));
            QVERIFY2(ran.err.contains("is open again; Stop sent and answered"), qPrintable(ran.err));
        } else {
            QVERIFY2(ran.err.contains("program: serial port \"" + link
                                      + "\" did not come back within 10 s; Stop could not be sent: the machine may "
                                        "still be climbing"),
                     qPrintable(ran.err));
        }
    }

    void a_terminal_gets_a_status_line()
    {
        const QByteArray screen = screen_of_a_run("6 speed 6 angle 10 warm-up\n", 0);
        // The status line goes back to the start of the row and clears it before it writes. The
        // times are cut before their last digit, since the second at which they are written may
        // vary.
        QVERIFY2(screen.contains("\r\033[Kstep 1 of 1 warm-up  0:00:0"), screen.constData());
        QVERIFY2(screen.contains(" left  program 0:00:0") && screen.contains("speed 12.0 m/min  length 0.7 m"),
                 screen.constData());
        QVERIFY(screen.contains("0:00:06  end of the program  Stop sent"));
    }

    // An 80-column terminal got a new line every second: the status line is cut to fit.
    void the_status_line_fits_the_terminal()
    {
        // With this label the line would need more than 40 columns: step 1 of 1 and the label
        // alone take 36, before the times.
        const QByteArray screen = screen_of_a_run("6 speed 6 angle 10 warm-up on the long wall\n", 40);
        const QList<QByteArray> rewrites = screen.split('\r');
        int statuses = 0;
        for (const QByteArray& rewrite : rewrites)
            if (rewrite.startsWith("\033[Kstep 1 of 1")) {
                ++statuses;
                // ESC [ K is three bytes that take up no column, so it is cut off before counting.
                const QByteArray shown = rewrite.mid(3).split('\n').first();
                // 39, not 40: a character in the last column could make the terminal wrap, and the
                // next carriage return would clear just the second row.
                QVERIFY2(shown.size() <= 39, shown.constData());
            }
        // Without it the test would pass when no status line was written at all.
        QVERIFY(statuses > 0);
    }
};

// The guiless form makes a QCoreApplication: QProcess and the waits get their event loop, and no
// display is needed.
QTEST_GUILESS_MAIN(ProgramTest)
#include "program_test.moc"
