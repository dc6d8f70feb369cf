// tovrane-workout's window, offscreen in this process, against a controller
// played by a pseudo-terminal peer: short steps, timed at the peer.

#include "protocol/protocol.hpp"
#include "link/journal.hpp"
#include "support/disk_stand_in.hpp"
#include "support/heard_frames.hpp"
#include "support/workout_bench.hpp"
#include "workout_window/plan_chart.hpp"
#include "workout_window/run_folder.hpp"
#include "cli/termination.hpp"
#include "link/interrupts.hpp"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTableView>

#include <algorithm>
#include <map>
#include <string_view>
#include <tuple>
#include <csignal>
#include <memory>
#include <unistd.h>

using Heard = PtyPeer::Heard;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using disk_stand_in::sync_takes_ms;

namespace {

// Three steps: the third names only the speed.
const QByteArray three_steps = "# three short steps\n"
                               "6 speed 6 angle 10 warm-up\n"
                               "0:06 speed 14 angle 25   push\n"
                               "5 speed 6 rest  # the angle stays\n";

}  // namespace

// Runs the workout window against a played controller and checks both what the window shows and
// which frames reach the peer, and when. A run test builds its own bench from a program text,
// connects it, sets the peer serving before it presses Start, waits for some progress, acts, waits
// for the end, and only then collects the heard frames from the future. Commands are picked out of
// the readings, so their index in the list is fixed by the program, and delays are taken between
// the moment of a press and the moment the peer heard the frame. The benches are separate, but
// sync_takes_ms is shared by the whole process and has to be put back by the test that sets it.
class WorkoutWindowTest : public QObject {
    Q_OBJECT

private slots:
    // Checks a program that is loaded but not run. The bench is left unconnected on purpose,
    // because the last check needs a window without a port.
    void a_loaded_program_shows_its_plan_and_first_step()
    {
        WorkoutBench bench(three_steps);
        QCOMPARE(bench.text("step"), QString("step 1 of 3  warm-up"));
        QCOMPARE(bench.text("step_time_left"), QString("0:00:06"));
        // The sum of the three steps: 6 + 6 + 5 = 17 s. The middle step is written as 0:06 and the
        // others as plain seconds, so both ways of writing a duration are covered.
        QCOMPARE(bench.text("program_time_left"), QString("program 0:00:17"));
        QCOMPARE(bench.text("next_step"), QString("next: step 2 of 3  push  speed 14  angle 25"));
        QVERIFY2(bench.status().contains("3 steps, 0:00:17, planned distance"), qPrintable(bench.status()));
        QVERIFY(bench.window->windowTitle().contains("Tovrane workout"));
        QVERIFY(bench.window->windowTitle().contains("climb.program"));
        // Each value is named by its text and described by what it is.
        for (const auto& [name, what] : {std::pair{"step", "Step"}, {"step_time_left", "Step time left"},
                                         {"program_time_left", "Program time left"}, {"next_step", "Next step"},
                                         {"speed", "Speed"}, {"length", "Length"}, {"status", "Status"}}) {
            QLabel* label = bench.find(name);
            QCOMPARE(label->accessibleDescription(), QString(what));
            // The accessible name has to follow the text whenever a value changes, while the
            // description stays fixed; a label that set its name once would fail here.
            QCOMPARE(label->accessibleName(), label->text());
        }
        // The plan: a band a step, a set-point a step and Stop at 17 s, drawn.
        auto* plan = bench.find<workout_window::PlanChart>("plan");
        const plot::JournalEvents& events = plan->chart().journal;
        QCOMPARE(events.steps.size(), std::size_t{3});
        // Step 2 sets both values, and its band is labelled with its name and its angle.
        QCOMPARE(events.steps[1].label, QString("push 25°"));
        // Step 3 begins where the first two end: 6000 + 6000 = 12000 ms.
        QCOMPARE(events.steps[2].from_ms, 12000);
        // The last set-point is the end of the program, at 6000 + 6000 + 5000 ms, and it is marked
        // as ended rather than as a new speed.
        QCOMPARE(events.set_points.back().time_ms, 17000);
        QVERIFY(events.set_points.back().ended);
        const QImage picture = plan->grab().toImage();
        // Counts pixels with a visible tint. Grey, black and white have nearly equal red, green
        // and blue, so a spread above 8 between the largest and the smallest channel tells a drawn
        // band from the background, the axes and the text.
        int coloured = 0;
        // Every second pixel in both directions is looked at, which is a quarter of the picture.
        for (int y = 0; y < picture.height(); y += 2)
            for (int x = 0; x < picture.width(); x += 2)
            {
                const QColor c(picture.pixel(x, y));
                coloured += std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}) > 8;
            }
        // The limit is a sixteenth of all pixels, so a quarter of the sampled ones. For a picture
        // of 400 by 200, 20000 pixels are sampled and more than 5000 must be coloured, which thin
        // lines alone would hardly reach.
        QVERIFY2(coloured > picture.width() * picture.height() / 16, qPrintable(QString("%1 coloured pixels").arg(coloured)));
        // Without a port, Start waits.
        QVERIFY(!bench.find<QPushButton>("start")->isEnabled());
    }

    // Repeats are unrolled before steps are counted: 1 warm-up and 4 rounds of 2 steps make 9.
    void a_step_in_a_repeat_says_its_round()
    {
        WorkoutBench bench("6 speed 6 angle 10 warm-up\nrepeat 4\n  6 speed 14 push\n  6 speed 6 rest\nend\n");
        QCOMPARE(bench.text("step"), QString("step 1 of 9  warm-up"));
        // The round is given beside the step's number. The angle of 10 comes from the warm-up,
        // since no step in the repeat names one and a value holds until it is changed.
        QCOMPARE(bench.text("next_step"), QString("next: step 2 of 9  push, round 1 of 4  speed 14  angle 10"));
    }

    // Loads the example programs one after another into the same connected window, so each load
    // also has to replace what the one before it left.
    void every_shipped_example_opens_ready_to_start()
    {
        WorkoutBench bench(three_steps);
        QVERIFY(bench.connect());
        const QDir examples(QStringLiteral(TOVRANE_EXAMPLES_DIR));
        const QStringList programs = examples.entryList({"*.program"}, QDir::Files);
        // The exact count keeps the loop from passing on an empty or wrong folder. It has to be
        // changed when an example is added or removed.
        QCOMPARE(programs.size(), 3);
        for (const QString& name : programs) {
            bench.window->load(examples.filePath(name));
            QVERIFY2(bench.find<QListWidget>("errors")->count() == 0, qPrintable(name + ": " + bench.status()));
            QVERIFY2(bench.find<QPushButton>("start")->isEnabled(), qPrintable(name));
            QVERIFY(bench.text("step").startsWith("step 1 of "));
        }
    }

    // Covers a program with faults from the error list to the wire, then its repair while the
    // window stays open.
    void a_program_with_faults_cannot_be_started_and_sends_nothing()
    {
        WorkoutBench bench("1:00 speed 6 angle 10\n1:00 speed 21\n1:75 angle 5\n");
        QVERIFY(bench.connect());
        const QString path = bench.program_path();
        auto* errors = bench.find<QListWidget>("errors");
        QCOMPARE(errors->accessibleDescription(), QString("Errors"));
        QCOMPARE(errors->count(), 2);
        QVERIFY2(errors->item(0)->text().startsWith(path + ":2: speed 21 is out of range"),
                 qPrintable(errors->item(0)->text()));
        QVERIFY(errors->item(1)->text().startsWith(path + ":3: '1:75' is not a duration"));
        // Of several faults, the status line shows the first.
        QCOMPARE(bench.status(), errors->item(0)->text());
        QVERIFY(!bench.find<QPushButton>("start")->isEnabled());
        // Neither the button nor its key starts it.
        bench.start();
        QTest::keyClick(bench.window.get(), Qt::Key_Return, Qt::ControlModifier);
        QVERIFY(!bench.window->running());
        // Listens for 300 ms and expects no bytes: neither connecting nor the two refused starts
        // may put anything on the line.
        QCOMPARE(bench.peer.received(milliseconds(300)), Bytes{});

        // Mended in an editor, it is read again and can start.
        write_file(path, three_steps);
        // The test does not call load() again; the window has to notice the changed file by
        // itself, for which it gets up to 5 s.
        QVERIFY(wait_for([&] { return bench.find<QPushButton>("start")->isEnabled(); }, 5000));
        QVERIFY(errors->isHidden());
        QCOMPARE(bench.text("step"), QString("step 1 of 3  warm-up"));
    }

    // Qt Test runs the test of the same name once for each row, so the same timing limits apply
    // with a quick disk and with a slow one.
    void a_run_keeps_to_time_and_is_kept_data()
    {
        QTest::addColumn<int>("sync_ms");
        QTest::newRow("a disk that syncs at once") << 0;
        QTest::newRow("a disk that takes 200 ms a sync") << 200;
    }

    // Follows one whole run, first on the screen, then on the wire, then in the files it leaves.
    // With the slow disk, it shows that saving the run does not push its frames off schedule.
    void a_run_keeps_to_time_and_is_kept()
    {
        QFETCH(int, sync_ms);
        sync_takes_ms = sync_ms;
        // A failed QCOMPARE or QVERIFY returns from the test at once, so the delay is reset by a
        // guard; a reset at the end of the body would be skipped and would slow the tests that
        // follow.
        const auto disk_back = qScopeGuard([] { sync_takes_ms = 0; });
        WorkoutBench bench(three_steps);
        QVERIFY(bench.connect());
        auto served = bench.peer.serve();
        bench.start();
        // The values follow the steps.
        QVERIFY(wait_for([&] { return bench.text("speed") == "speed 12.0 m/min"; }, 10000));
        QCOMPARE(bench.text("length"), QString("length 0.7 m"));
        QVERIFY(wait_for([&] { return bench.text("step") == "step 2 of 3  push"; }, 10000));
        // Step 3 names no angle, so the 25 of step 2 is shown for it.
        QCOMPARE(bench.text("next_step"), QString("next: step 3 of 3  rest  speed 6  angle 25"));
        QVERIFY(wait_for([&] { return bench.text("step_time_left") == "0:00:04"; }, 3000));
        QVERIFY(bench.wait_for_end());
        const std::vector<Heard> heard = served.get();
        QCOMPARE(bench.status(), QString("the program finished; Stop sent and answered"));

        const std::vector<Heard> commands = commands_of(heard);
        // Set-points go out before Start, the angle ahead of the speed. Step 3 adds a speed frame
        // only, because its angle is unchanged. The positions in this list are what the timing
        // checks below index into.
        QCOMPARE(frames_of(commands),
                 (std::vector<Bytes>{bytes_of(protocol::remote_mode_frame), protocol::angle_frame(10),
                                     protocol::speed_frame(6), bytes_of(protocol::start_frame),
                                     protocol::angle_frame(25), protocol::speed_frame(14), protocol::speed_frame(6),
                                     bytes_of(protocol::stop_frame)}));
        // The schedule is measured from the first angle frame, not from Start or from the press,
        // so the time taken to switch to remote mode does not count.
        const auto t0 = commands[1].at;
        // Pairs of command index and due second: step 2's angle (4) at 6 s, step 3's speed (6) at
        // 6 + 6 = 12 s, and Stop (7) at 17 s.
        const std::pair<std::size_t, long> due[] = {{4, 6}, {6, 12}, {7, 17}};
        for (const auto& [index, seconds] : due) {
            // An angle frame heard 6040 ms after t0 gives 6040 - 6000 = 40 ms late. Each frame is
            // held against t0 and not against the frame before it, so lateness that adds up from
            // step to step would show.
            const qint64 late = ms_between(t0, commands[index].at) - seconds * 1000;
            qInfo("frame due at %ld s: %lld ms late", seconds, static_cast<long long>(late));
            QVERIFY2(late >= -20 && late <= 300, qPrintable(QString("%1 ms off").arg(late)));
        }

        // The run's folder: its record, its journal with the steps, the program and the summary.
        const QDir folder = bench.run_folder();
        QVERIFY(folder.exists());
        // The folder's name ends with the program's file name without its extension.
        QVERIFY2(folder.dirName().endsWith(" climb"), qPrintable(folder.dirName()));
        const QList<QByteArray> rows = read_file(folder.filePath("record.csv")).split('\n');
        QCOMPARE(rows.first(), QByteArray("time,speed_m_min,length_m"));
        // At least one sample must have been kept, with the same 12.0 and 0.7 that the labels
        // showed. The time is matched only by its closing Z.
        QVERIFY2(rows.size() >= 4 && rows[1].endsWith("Z,12.0,0.7"), rows.join('|').constData());
        const QByteArray journal = read_file(folder.filePath("journal.csv"));
        for (const char* line : {",tovrane-workout,step 1 warm-up,,,ok\n", ",step 2 push,,,ok\n", ",step 3 rest,,,ok\n",
                                 ",stop,A0 00 00 E2 71,A0 00 00 E2 71,ok\n"})
            QVERIFY2(journal.contains(line), journal.constData());
        // The copy has to match byte for byte, including the program's comments and its uneven
        // spaces, so it cannot be written out again from the parsed steps.
        QCOMPARE(read_file(folder.filePath("climb.program")), three_steps);
        const QByteArray summary = read_file(folder.filePath("summary.txt"));
        // The planned distance is speed times time for each step: 6 m/min for 6 s is 0.6 m, 14 for
        // 6 s is 1.4 m, and 6 for 5 s is 0.5 m, together 2.5 m.
        for (const char* line : {"program: climb.program\n", "time climbed: 0:00:17\n", "distance planned: 2.5 m\n",
                                 "steps done: 3 of 3\n", "ended: finished; Stop answered\n"})
            QVERIFY2(summary.contains(line), summary.constData());
        QVERIFY(bench.find("summary")->isVisible());
        const std::vector<workout_window::PastRun> past = workout_window::past_runs();
        // One run is expected in both data rows, so a bench must not see the runs of an earlier
        // one.
        QCOMPARE(past.size(), std::size_t{1});
        QCOMPARE(past.front().summary.steps_done, 3);
    }

    // A second run keeps a folder of its own: its journal gets its lines, the first's none of them.
    void each_run_keeps_its_own_journal()
    {
        WorkoutBench bench("5 speed 6 angle 10 short\n", 5);
        QVERIFY(bench.connect());
        for (int run = 0; run < 2; ++run) {
            auto served = bench.peer.serve();
            bench.start();
            QVERIFY(wait_for([&] { return bench.window->running(); }, 2000));
            QVERIFY(bench.wait_for_end(20000));
            // The peer's first serving has to be over before the next round sets it serving again.
            served.get();
        }
        const QDir runs(history::runs_folder());
        const QStringList folders = runs.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        QCOMPARE(folders.size(), 2);
        for (const QString& folder : folders) {
            const QByteArray journal = read_file(QDir(runs.filePath(folder)).filePath("journal.csv"));
            // If the second run still wrote to the first journal, the first would count two of
            // these lines and the second none, so exactly one in each proves the split.
            QCOMPARE(journal.count(",remote,"), 1);
            QCOMPARE(journal.count(",stop,"), 1);
        }
    }

    // Readings are never answered, so the runner spends most of its time in a
    // one-second read; Stop is pressed half a second into one.
    void stop_goes_out_at_once_in_the_middle_of_a_read_data()
    {
        QTest::addColumn<bool>("by_escape");
        QTest::newRow("the Stop button") << false;
        QTest::newRow("Esc") << true;
    }

    // Checks that Stop cuts into a read instead of waiting for it to time out.
    void stop_goes_out_at_once_in_the_middle_of_a_read()
    {
        QFETCH(bool, by_escape);
        WorkoutBench bench("1:00 speed 6 angle 10 long\n");
        QVERIFY(bench.connect());
        // Frames for which the given test is true are heard but not answered; here those are the
        // readings, while commands still get their replies.
        auto served = bench.peer.serve(is_reading);
        bench.start();
        // Remote, angle, speed, Start, then the first reading is under way.
        QVERIFY(wait_for([&] { return bench.peer.frames_heard.load() >= 5; }, 5000));
        QTest::qWait(500);
        // The time is taken before the press, so the measured delay includes the window's own
        // handling of the button or the key.
        const Clock::time_point pressed = Clock::now();
        if (by_escape)
            QTest::keyClick(bench.find<QPushButton>("harder"), Qt::Key_Escape);
        else
            bench.click("stop");
        QVERIFY(bench.wait_for_end(5000));
        const std::vector<Heard> heard = served.get();
        QVERIFY(is_stop(heard.back().frame));
        const Heard& before = heard[heard.size() - 2];
        // Proves that the test hit the case it is about: the last frame before Stop is a reading
        // sent 100 to 1100 ms before the press, thus a read still waiting. Had the press fallen
        // between two reads, a quick Stop would show nothing.
        QVERIFY2(is_reading(before.frame) && ms_between(before.at, pressed) > 100 && ms_between(before.at, pressed) < 1100,
                 "Stop was pressed in the middle of a read");
        const qint64 took = ms_between(pressed, heard.back().at);
        qInfo("Stop's first byte %lld ms after the press", static_cast<long long>(took));
        // The press comes about 500 ms into a one-second read, so a Stop that waited for the read
        // to end would be some 500 ms late and go over this limit.
        QVERIFY2(took <= 300, qPrintable(QString("%1 ms").arg(took)));
        QVERIFY2(bench.status().contains("stopped in step 1 (long); Stop sent"), qPrintable(bench.status()));
        QVERIFY(bench.window->isVisible());
        QVERIFY(bench.find("summary")->text().contains("ended: stopped by Stop; Stop answered"));
    }

    void pause_stops_and_resume_moves_the_schedule_on_data()
    {
        QTest::addColumn<bool>("by_key");
        QTest::newRow("the button") << false;
        QTest::newRow("Ctrl+P, twice") << true;
    }

    // Pauses in step 1 and resumes about 2.5 s later, then checks that everything still to come is
    // moved by the length of the pause and that no step is shortened.
    void pause_stops_and_resume_moves_the_schedule_on()
    {
        QFETCH(bool, by_key);
        WorkoutBench bench("12 speed 6 angle 10 warm-up\n5 speed 14 angle 25 push\n");
        QVERIFY(bench.connect());
        auto served = bench.peer.serve({}, milliseconds(10000), milliseconds(4000));
        bench.start();
        QVERIFY(wait_for([&] { return bench.peer.frames_heard.load() >= 4; }, 5000));
        QTest::qWait(1000);
        // The same button or key both pauses and resumes. The time is taken before the press, so
        // the delay counts from the moment the user acts.
        auto toggle = [&] {
            const Clock::time_point at = Clock::now();
            if (by_key)
                QTest::keyClick(bench.window.get(), Qt::Key_P, Qt::ControlModifier);
            else
                bench.click("pause");
            return at;
        };
        const Clock::time_point paused = toggle();
        // The button changes its text only once the pause has taken effect; reading the clocks and
        // the frame count before that would catch values still moving.
        QVERIFY(wait_for([&] { return bench.find<QPushButton>("pause")->text() == "Resume"; }, 2000));
        const QString left = bench.text("step_time_left");
        const std::size_t heard_while_paused = bench.peer.frames_heard.load();
        QTest::qWait(2500);
        QCOMPARE(bench.text("step_time_left"), left);  // the clocks stand still
        // No frame at all is heard during the pause, so the readings rest as well as the commands.
        QCOMPARE(bench.peer.frames_heard.load(), heard_while_paused);
        QVERIFY(bench.status().startsWith("paused"));
        toggle();
        QVERIFY(bench.wait_for_end(20000));
        const std::vector<Heard> commands = commands_of(served.get());
        // Remote, angle, speed, Start; Stop; angle, speed, Start; step 2's angle and speed; Stop.
        QCOMPARE(frames_of(commands),
                 (std::vector<Bytes>{bytes_of(protocol::remote_mode_frame), protocol::angle_frame(10),
                                     protocol::speed_frame(6), bytes_of(protocol::start_frame),
                                     bytes_of(protocol::stop_frame), protocol::angle_frame(10),
                                     protocol::speed_frame(6), bytes_of(protocol::start_frame),
                                     protocol::angle_frame(25), protocol::speed_frame(14),
                                     bytes_of(protocol::stop_frame)}));
        const qint64 pause_took = ms_between(paused, commands[4].at);
        QVERIFY2(pause_took <= 300, qPrintable(QString("Pause's Stop %1 ms after the press").arg(pause_took)));
        // Step 2 is due at t0 + 12 s, moved on by the time from Pause's Stop
        // to Resume's Start.
        const qint64 shift = ms_between(commands[4].at, commands[7].at);
        // With Pause's Stop at 1300 ms and Resume's Start at 4000 ms after the first angle frame,
        // the shift is 2700 ms and step 2 is due at 14700 ms; an angle frame heard at 14740 ms is
        // 40 ms late.
        const qint64 late = ms_between(commands[1].at, commands[8].at) - 12000 - shift;
        qInfo("paused %lld ms; step 2 %lld ms late on the moved schedule", static_cast<long long>(shift),
              static_cast<long long>(late));
        QVERIFY2(late >= -50 && late <= 300, qPrintable(QString("%1 ms off").arg(late)));
        // Step 2 keeps its full 5 s after the pause, measured from its own first frame.
        const qint64 end_late = ms_between(commands[8].at, commands[10].at) - 5000;
        QVERIFY2(end_late >= -50 && end_late <= 300, qPrintable(QString("Stop %1 ms off").arg(end_late)));
    }

    // Presses Next step early in a 10 s step and checks that the rest of the schedule is counted
    // from the press.
    void next_step_goes_on_at_once()
    {
        WorkoutBench bench("10 speed 6 angle 10 warm-up\n6 speed 14 angle 25 push\n5 speed 8 rest\n");
        QVERIFY(bench.connect());
        auto served = bench.peer.serve();
        bench.start();
        QVERIFY(wait_for([&] { return bench.peer.frames_heard.load() >= 4; }, 5000));
        QTest::qWait(1500);
        const Clock::time_point pressed = bench.click("next");
        QVERIFY(bench.wait_for_end(20000));
        const std::vector<Heard> commands = commands_of(served.get());
        QCOMPARE(frames_of(commands),
                 (std::vector<Bytes>{bytes_of(protocol::remote_mode_frame), protocol::angle_frame(10),
                                     protocol::speed_frame(6), bytes_of(protocol::start_frame),
                                     protocol::angle_frame(25), protocol::speed_frame(14), protocol::speed_frame(8),
                                     bytes_of(protocol::stop_frame)}));
        const qint64 took = ms_between(pressed, commands[4].at);
        QVERIFY2(took <= 300, qPrintable(QString("step 2 %1 ms after the press").arg(took)));
        // Step 3 is due 6 s after the press, not at 16 s from the start.
        const qint64 late = ms_between(pressed, commands[6].at) - 6000;
        QVERIFY2(late >= -50 && late <= 300, qPrintable(QString("step 3 %1 ms off").arg(late)));
    }

    // One press moves the speed by 1: the running step goes from 6 to 7 or 5, and the step still
    // to come from 14 to 15 or 13.
    void harder_and_easier_change_this_step_and_the_rest_data()
    {
        QTest::addColumn<bool>("harder");
        QTest::addColumn<int>("now");
        QTest::addColumn<int>("later");
        QTest::newRow("Harder") << true << 7 << 15;
        QTest::newRow("Easier") << false << 5 << 13;
    }

    // Checks that one press changes the running step at once and is carried into the next, in the
    // frames, on the screen and in the journal.
    void harder_and_easier_change_this_step_and_the_rest()
    {
        QFETCH(bool, harder);
        QFETCH(int, now);
        QFETCH(int, later);
        WorkoutBench bench("8 speed 6 angle 10 warm-up\n5 speed 14 push\n");
        QVERIFY(bench.connect());
        auto served = bench.peer.serve();
        bench.start();
        QVERIFY(wait_for([&] { return bench.peer.frames_heard.load() >= 5; }, 5000));  // a sample is under way
        const Clock::time_point pressed = bench.click(harder ? "harder" : "easier");
        QVERIFY(wait_for([&] { return bench.text("next_step").contains(QString("speed %1").arg(later)); }, 3000));
        QVERIFY(bench.wait_for_end(20000));
        const std::vector<Heard> heard = served.get();
        const std::vector<Heard> commands = commands_of(heard);
        // The press adds a single speed frame; the angle is not sent again. Step 2 then sends its
        // changed speed and no angle, since it names none.
        QCOMPARE(frames_of(commands),
                 (std::vector<Bytes>{bytes_of(protocol::remote_mode_frame), protocol::angle_frame(10),
                                     protocol::speed_frame(6), bytes_of(protocol::start_frame),
                                     protocol::speed_frame(static_cast<protocol::Byte>(now)),
                                     protocol::speed_frame(static_cast<protocol::Byte>(later)),
                                     bytes_of(protocol::stop_frame)}));
        const qint64 took = ms_between(pressed, commands[4].at);
        // The limit is wider than the 300 ms allowed for Stop, because a change of speed lets the
        // reading under way finish first, and that can take up to a second.
        QVERIFY2(took <= 1300, qPrintable(QString("%1 ms after the press").arg(took)));
        // Between the sample's two readings, not after the whole sample.
        const auto at = std::find_if(heard.begin(), heard.end(), [&](const Heard& h) { return h.at == commands[4].at; });
        // Both neighbours must exist before they are looked at; at either end of the list, the
        // next two lines would read outside it.
        QVERIFY(at != heard.begin() && at + 1 != heard.end());
        QCOMPARE((at - 1)->frame, bytes_of(protocol::monitor_speed_frame));
        QCOMPARE((at + 1)->frame, bytes_of(protocol::monitor_length_frame));
        const QByteArray journal = read_file(bench.run_folder().filePath("journal.csv"));
        QVERIFY(journal.contains(",speed," + QByteArray::fromStdString(serial_link::hex_bytes(
                                                 protocol::speed_frame(static_cast<protocol::Byte>(now))))));
    }

    // Esc where another window of the program has the focus: the machine
    // stops first, then that window does what Esc does there.
    void escape_in_a_dialog_or_a_menu_stops_the_machine_first_data()
    {
        QTest::addColumn<bool>("in_history");
        QTest::newRow("History") << true;
        QTest::newRow("the File menu") << false;
    }

    // Sends Esc to a widget in another top-level window and checks that Stop goes out once, that
    // the other window closes, and that the main window stays.
    void escape_in_a_dialog_or_a_menu_stops_the_machine_first()
    {
        QFETCH(bool, in_history);
        WorkoutBench bench("1:00 speed 6 angle 10 long\n");
        QVERIFY(bench.connect());
        auto* open = bench.window->findChild<QAction*>("open");
        QVERIFY(open && open->isEnabled());
        auto served = bench.peer.serve(is_reading);
        bench.start();
        QVERIFY(wait_for([&] { return bench.peer.frames_heard.load() >= 5; }, 5000));
        QVERIFY2(!open->isEnabled(), "File > Open during a run");
        QWidget* focused = nullptr;
        if (in_history) {
            QTest::keyClick(bench.window.get(), Qt::Key_H, Qt::ControlModifier);
            auto* dialog = bench.window->findChild<QDialog*>("history_dialog");
            QVERIFY(dialog);
            dialog->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(dialog));
            focused = dialog->findChild<QTableView*>("history");
        } else {
            // popup() returns at once, whereas exec() would hold the test in the menu's own event
            // loop and never reach the key press.
            QMenu* file = bench.window->menuBar()->actions().first()->menu();
            file->popup(bench.window->mapToGlobal(QPoint(10, 10)));
            QVERIFY(QTest::qWaitForWindowExposed(file));
            focused = file;
        }
        // Makes sure that the key really goes to another window; otherwise this would only repeat
        // the plain Esc test.
        QVERIFY(focused && focused->window() != bench.window.get());
        // A QPointer turns null if the dialog or menu is deleted when it closes, so the later
        // check can accept either a deleted window or a hidden one without touching freed memory.
        const QPointer<QWidget> other = focused->window();
        const Clock::time_point pressed = Clock::now();
        QTest::keyClick(focused, Qt::Key_Escape);
        QVERIFY(bench.wait_for_end(5000));
        const std::vector<Heard> heard = served.get();
        QVERIFY(is_stop(heard.back().frame));
        // Esc is meant for two windows here, but the machine must get a single Stop.
        QCOMPARE(bench.peer.stops_heard.load(), std::size_t{1});
        const qint64 took = ms_between(pressed, heard.back().at);
        QVERIFY2(took <= 300, qPrintable(QString("Stop %1 ms after Esc").arg(took)));
        QVERIFY2(bench.status().contains("stopped in step 1 (long); Stop sent"), qPrintable(bench.status()));
        QVERIFY(wait_for([&] { return !other || !other->isVisible(); }, 2000));
        QVERIFY(bench.window->isVisible());
        QVERIFY(open->isEnabled());
    }

    // Every key of the window during a run, pressed once or held (one press,
    // then the key's repeats): each clicks its own button and no other; a
    // held key is one press, but for Harder and Easier, which repeat.
    void each_key_presses_its_own_button_and_a_held_one_once()
    {
        WorkoutBench bench("1:00 speed 6 angle 10 warm-up\n1:00 speed 8 angle 20 push\n1:00 speed 10 rest\n");
        QVERIFY(bench.connect());
        auto served = bench.peer.serve(is_reading);
        const char* const buttons[] = {"start", "pause", "stop", "next", "harder", "easier"};
        // QSignalSpy cannot be copied, so the map holds the spies through pointers.
        std::map<std::string, std::unique_ptr<QSignalSpy>> clicks;
        for (const char* name : buttons)
            clicks[name] = std::make_unique<QSignalSpy>(bench.find<QPushButton>(name), &QPushButton::clicked);
        constexpr int repeats = 5;
        struct Row {
            const char* name;
            Qt::Key key;
            Qt::KeyboardModifiers modifiers;
            bool held;
            const char* button;  // nullptr: none
            int clicks;
        };
        const Qt::KeyboardModifiers ctrl = Qt::ControlModifier, none = Qt::NoModifier;
        // The rows share one run, so their order matters: Start comes first, a held Ctrl+P pauses
        // and the next row resumes, and Esc ends the run. Harder and Easier come in equal numbers
        // with Harder ahead, 1 and 1, then 6 and 6, so the speeds return to the plan; at 1 a
        // press, the highest reached is 10 + 6 = 16, below the 21 that is refused as out of range.
        const Row rows[] = {
            {"Ctrl+Return", Qt::Key_Return, ctrl, false, "start", 1},
            {"Right alone", Qt::Key_Right, none, false, nullptr, 0},
            {"Up alone", Qt::Key_Up, none, false, nullptr, 0},
            {"Down alone", Qt::Key_Down, none, false, nullptr, 0},
            {"P alone", Qt::Key_P, none, false, nullptr, 0},
            {"Ctrl+Up", Qt::Key_Up, ctrl, false, "harder", 1},
            {"Ctrl+Down", Qt::Key_Down, ctrl, false, "easier", 1},
            {"Ctrl+Up held", Qt::Key_Up, ctrl, true, "harder", 1 + repeats},
            {"Ctrl+Down held", Qt::Key_Down, ctrl, true, "easier", 1 + repeats},
            {"Ctrl+Right held", Qt::Key_Right, ctrl, true, "next", 1},
            {"Ctrl+P held (Pause)", Qt::Key_P, ctrl, true, "pause", 1},
            {"Ctrl+P (Resume)", Qt::Key_P, ctrl, false, "pause", 1},
            {"Esc held", Qt::Key_Escape, none, true, "stop", 1},
        };
        QWidget* window = bench.window.get();
        for (const Row& row : rows) {
            for (auto& [name, spy] : clicks)
                spy->clear();
            const QString pause_text = bench.find<QPushButton>("pause")->text();
            QTest::simulateEvent(window, true, row.key, row.modifiers, QString(), false);
            // A held key arrives as pairs of release and press, both marked as repeats, between
            // one real press and one real release. For a row that is not held, the loop does not
            // run at all.
            for (int i = 0; row.held && i < repeats; ++i) {
                QTest::simulateEvent(window, false, row.key, row.modifiers, QString(), true);
                QTest::simulateEvent(window, true, row.key, row.modifiers, QString(), true);
            }
            QTest::simulateEvent(window, false, row.key, row.modifiers, QString(), false);
            for (auto& [name, spy] : clicks) {
                // A row without a button wants zero clicks everywhere. The null check has to come
                // first, because comparing a std::string with a null pointer is undefined.
                const int wanted = row.button && name == row.button ? row.clicks : 0;
                QVERIFY2(spy->count() == wanted, qPrintable(QString("%1: %2 clicked %3 times, not %4")
                                                                .arg(row.name, name.c_str()).arg(spy->count()).arg(wanted)));
            }
            const auto pressed = [&](std::string_view button) { return row.button && row.button == button; };
            // The waits from here on let a key take effect before the next row is tried: the keys
            // without Ctrl say little unless the run has begun.
            if (pressed("start"))
                QVERIFY(wait_for([&] { return bench.peer.frames_heard.load() >= 5; }, 5000));
            if (pressed("next"))
                QVERIFY(wait_for([&] { return bench.text("step") == "step 2 of 3  push"; }, 3000));
            // Compares with the text read before the key, so the same wait serves Pause turning to
            // Resume and Resume turning back.
            if (pressed("pause"))
                QVERIFY(wait_for([&] { return bench.find<QPushButton>("pause")->text() != pause_text; }, 3000));
        }
        QVERIFY(bench.wait_for_end(5000));
        served.get();
    }

    // The Climber field has the focus when the window opens. A run takes
    // the field (the run keeps the name it started with) and with it the
    // focus: no key of the run goes through a text field or its input method
    // (which can load a table at its first key), and Ctrl+Right, Ctrl+Up,
    // Ctrl+Down and Esc press Next step, Harder, Easier and Stop.
    void a_run_takes_the_focus_from_the_text_fields_and_keeps_its_keys()
    {
        WorkoutBench bench("1:00 speed 6 angle 10 warm-up\n1:00 speed 8 angle 20 push\n");
        QVERIFY(bench.connect());
        auto* climber = bench.window->findChild<QComboBox*>("Climber");
        QVERIFY(climber);
        climber->setFocus();
        // The focus has to be in the field before Start, or the test would not show that the run
        // takes it away.
        QVERIFY(wait_for([&] { return climber->hasFocus(); }, 2000));
        auto served = bench.peer.serve(is_reading);
        bench.start();
        QVERIFY(wait_for([&] { return bench.peer.frames_heard.load() >= 4; }, 5000));
        QWidget* focused = QApplication::focusWidget();
        QVERIFY(focused);
        QVERIFY2(!focused->testAttribute(Qt::WA_InputMethodEnabled),
                 qPrintable(focused->objectName() + " takes text during the run"));
        // Esc has to stay last, since it ends the run the other three keys need.
        for (const auto& [key, modifiers, button] :
             {std::tuple{Qt::Key_Up, Qt::ControlModifier, "harder"}, std::tuple{Qt::Key_Down, Qt::ControlModifier, "easier"},
              std::tuple{Qt::Key_Right, Qt::ControlModifier, "next"}, std::tuple{Qt::Key_Escape, Qt::NoModifier, "stop"}}) {
            QSignalSpy clicked(bench.find<QPushButton>(button), &QPushButton::clicked);
            // The focus is looked up anew for each key, because a press may move it.
            QTest::keyClick(QApplication::focusWidget(), key, modifiers);
            QVERIFY2(clicked.count() == 1, button);
        }
        QVERIFY(bench.wait_for_end(5000));
        served.get();
        QVERIFY(climber->isEnabled());
    }

    // Closing is put off until Stop is out: the window is waited for until it disappears, and the
    // last frame heard must be Stop, within 300 ms of the close.
    void closing_the_window_during_a_run_stops_first()
    {
        WorkoutBench bench("1:00 speed 6 angle 10 long\n");
        QVERIFY(bench.connect());
        auto served = bench.peer.serve(is_reading);
        bench.start();
        QVERIFY(wait_for([&] { return bench.peer.frames_heard.load() >= 5; }, 5000));
        QTest::qWait(300);
        const Clock::time_point closed = Clock::now();
        bench.window->close();
        QVERIFY(wait_for([&] { return !bench.window->isVisible(); }, 5000));
        const std::vector<Heard> heard = served.get();
        QVERIFY(is_stop(heard.back().frame));
        QVERIFY(ms_between(closed, heard.back().at) <= 300);
    }

    void a_signal_stops_the_run_and_ends_the_window()
    {
        WorkoutBench bench("1:00 speed 6 angle 10 long\n");
        int status = -1;
        // The callback gets the exit status and hands it to the window, which stops the run before
        // it ends. The test keeps a copy to compare.
        cli::end_on_signals(*bench.window, serial_link::interrupt_waits, [&](int ended) {
            status = ended;
            bench.window->end_with(status);
        });
        QVERIFY(bench.connect());
        auto served = bench.peer.serve(is_reading);
        bench.start();
        QVERIFY(wait_for([&] { return bench.peer.frames_heard.load() >= 5; }, 5000));
        QTest::qWait(400);
        // A real signal is sent to this very process. If end_on_signals had not taken it over,
        // SIGTERM's default action would end the test program itself.
        const Clock::time_point sent = Clock::now();
        ::kill(::getpid(), SIGTERM);
        QVERIFY(bench.wait_for_end(5000));
        const std::vector<Heard> heard = served.get();
        // 143 is 128 + 15, the usual exit status of a process ended by SIGTERM.
        QCOMPARE(status, 143);
        QVERIFY(is_stop(heard.back().frame));
        const qint64 took = ms_between(sent, heard.back().at);
        QVERIFY2(took <= 300, qPrintable(QString("Stop %1 ms after SIGTERM").arg(took)));
        QVERIFY2(bench.status().contains("ended by a signal in step 1 (long); Stop sent"), qPrintable(bench.status()));
    }

    // A signal just before Start is taken up (both in one pass of the event
    // loop): the window is ending, and no run begins on its way out.
    void a_signal_just_before_start_begins_no_run()
    {
        WorkoutBench bench("1:00 speed 6 angle 10 long\n");
        QVERIFY(bench.connect());
        bench.window->end_with(143);
        bench.start();
        QVERIFY(!bench.window->running());
        QCOMPARE(bench.peer.received(milliseconds(300)), Bytes{});
    }

    // The peer answers everything but speed 14, so step 2 gets its angle through and fails on its
    // speed.
    void a_set_point_without_a_reply_ends_the_run_naming_the_step()
    {
        WorkoutBench bench(three_steps);
        QVERIFY(bench.connect());
        auto served = bench.peer.serve([](const Bytes& frame) { return frame == protocol::speed_frame(14); });
        bench.start();
        QVERIFY(bench.wait_for_end(20000));
        const std::vector<Heard> commands = commands_of(served.get());
        QVERIFY(is_stop(commands.back().frame));
        // After the unanswered frame nothing but Stop may follow; step 3's speed must not be sent.
        QCOMPARE(commands[commands.size() - 2].frame, protocol::speed_frame(14));
        QCOMPARE(bench.status(), QString("step 2 (push): speed 14: no reply within 1 s; Stop sent"));
        // The step in which the run broke off is counted, so the result is 2 although step 2 was
        // never fully set.
        QVERIFY(bench.find("summary")->text().contains("steps done: 2 of 3"));
    }

    // The adapter goes away and comes back under the same name (Stop goes out
    // on it), or stays away (the window says so in red).
    void a_lost_device_gets_stop_if_it_comes_back_data()
    {
        QTest::addColumn<bool>("comes_back");
        QTest::newRow("back after 1.5 s") << true;
        QTest::newRow("gone for good") << false;
    }

    // Uses peers of its own in place of the bench's, since one has to be hung up and replaced
    // during the run.
    void a_lost_device_gets_stop_if_it_comes_back()
    {
        QFETCH(bool, comes_back);
        WorkoutBench bench("20 speed 6 angle 10 warm-up\n");
        const QString link = bench.in_dir("tovrane");
        auto first = std::make_unique<PtyPeer>();
        // The window is given a link as its port name. A new pseudo-terminal gets a path of its
        // own, so only the link lets a second one appear under the old name.
        QVERIFY(QFile::link(first->slave_path(), link));
        QVERIFY(bench.connect_to(link));
        auto before = first->serve({}, milliseconds(3000));
        bench.start();
        QVERIFY(wait_for([&] { return first->frames_heard.load() >= 5; }, 5000));
        first->hang_up();
        before.get();
        std::unique_ptr<PtyPeer> second;
        std::future<std::vector<Heard>> after;
        // The name has to go too, or the window could still find the link to the dead terminal.
        QFile::remove(link);
        if (comes_back) {
            QTest::qWait(1500);
            second = std::make_unique<PtyPeer>();
            QVERIFY(QFile::link(second->slave_path(), link));
            after = second->serve({}, milliseconds(4000));
        }
        // Ended, with Start left as the port leaves it.
        QVERIFY(wait_for([&] { return !bench.window->running() && !bench.find<QPushButton>("stop")->isEnabled(); },
                         20000));
        // The status is coloured in both rows: a device that came back does not turn a broken run
        // into a good one.
        QVERIFY(bench.find("status")->styleSheet().contains("color"));
        if (comes_back) {
            const std::vector<Heard> heard = after.get();
            // The returned device gets exactly one frame, Stop. The run is not taken up again, and
            // no set-point is sent.
            QCOMPARE(heard.size(), std::size_t{1});
            QVERIFY(is_stop(heard.front().frame));
            QVERIFY2(bench.status().contains("is open again; Stop sent and answered"), qPrintable(bench.status()));
        } else {
            QVERIFY2(bench.status().contains("did not come back within 10 s; Stop could not be sent"),
                     qPrintable(bench.status()));
            QVERIFY(!bench.find<QPushButton>("start")->isEnabled());  // the port is gone: no run on it
        }
    }

    // The window's thread goes on while the worker waits in a one-second read.
    void the_window_answers_at_once_during_a_read()
    {
        WorkoutBench bench("1:00 speed 6 angle 10 long\n");
        QVERIFY(bench.connect());
        auto served = bench.peer.serve(is_reading);
        bench.start();
        QVERIFY(wait_for([&] { return bench.peer.frames_heard.load() >= 5; }, 5000));
        qint64 longest = 0;
        // 60 rounds with a pause of 25 ms take at least 1.5 s, longer than a one-second read, so a
        // thread blocked for a whole read could not go unseen.
        for (int i = 0; i < 60; ++i) {
            const Clock::time_point posted = Clock::now();
            bool ran = false;
            // A timer of 0 ms fires as soon as the event loop gets to it, so the time until it has
            // run is the time the window would leave a click waiting.
            QTimer::singleShot(0, bench.window.get(), [&] { ran = true; });
            QVERIFY(wait_for([&] { return ran; }, 1000));
            longest = std::max(longest, ms_between(posted, Clock::now()));
            QTest::qWait(25);
        }
        qInfo("the longest an event waited during 2 s of reads: %lld ms", static_cast<long long>(longest));
        // If the window's own thread did the reading, an event could wait for up to the full
        // second, ten times this limit.
        QVERIFY2(longest < 100, qPrintable(QString("%1 ms").arg(longest)));
        bench.click("stop");
        QVERIFY(bench.wait_for_end(5000));
        served.get();
    }
};

// Provides main() with a QApplication, which widgets need, and runs the private slots as tests.
// The .moc include after it is needed because the Q_OBJECT class is defined in a source file and
// not in a header.
QTEST_MAIN(WorkoutWindowTest)
#include "workout_window_test.moc"
