// What the people at the machine see of a run in tovrane-workout's window,
// and what is kept of it: the state and the values after each kind of end,
// failures that stay on screen, a disk that fails, the plan as the file says
// it, the chart of a run that ended, the cues, and the run folders.

#include "link/durable_file.hpp"
#include "protocol/protocol.hpp"
#include "support/disk_stand_in.hpp"
#include "support/heard_frames.hpp"
#include "support/workout_bench.hpp"
#include "history/run_folder.hpp"
#include "history/run_keeping.hpp"
#include "workout_window/cues.hpp"
#include "workout_window/plan_chart.hpp"
#include "workout_window/training_history.hpp"

#include <QAccessible>
#include <QAction>
#include <QDateTime>
#include <QListWidget>
#include <QToolButton>
#include <QTableView>
#include <QUuid>

#include <algorithm>
#include <cerrno>

using Heard = PtyPeer::Heard;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using disk_stand_in::sync_takes_ms;
using disk_stand_in::syncs_done;

namespace {

const QByteArray three_steps = "6 speed 6 angle 10 warm-up\n"
                               "0:06 speed 14 angle 25   push\n"
                               "5 speed 6 rest\n";

QStringList lines_of(const QListWidget* list)
{
    QStringList lines;
    for (int i = 0; i < list->count(); ++i)
        lines << list->item(i)->text();
    return lines;
}

bool is_red(const QWidget* widget)
{
    return widget->styleSheet().contains("#c01010");
}

// The cues a run asks for, and when.
class HeardCues : public workout_window::CueSound {
public:
    explicit HeardCues(std::vector<std::pair<Clock::time_point, workout_window::Cue>>& heard) : heard_(heard) {}
    void play(workout_window::Cue cue) override { heard_.emplace_back(Clock::now(), cue); }

private:
    std::vector<std::pair<Clock::time_point, workout_window::Cue>>& heard_;
};

}  // namespace

class WorkoutViewTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        sync_takes_ms = 0;
        disk_stand_in::full = false;
    }

    // The state, large and in its colour, after each kind of end; the speed
    // and length marked as the last reading once the machine stands.
    void each_end_shows_its_state_data()
    {
        QTest::addColumn<QByteArray>("program");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("red");
        QTest::newRow("finished") << QByteArray("8 speed 6 angle 10 short\n") << "" << "finished" << false;
        QTest::newRow("Stop") << QByteArray("1:00 speed 6 angle 10 long\n") << "stop" << "stopped" << false;
        QTest::newRow("a set-point nobody answers") << three_steps << "no reply" << "failed" << true;
        QTest::newRow("a closed window") << QByteArray("1:00 speed 6 angle 10 long\n") << "close" << "stopped: closing"
                                         << false;
    }

    void each_end_shows_its_state()
    {
        QFETCH(QByteArray, program);
        QFETCH(QString, end);
        QFETCH(QString, state);
        QFETCH(bool, red);
        WorkoutBench bench(program);
        QVERIFY(bench.connect());
        auto served = bench.peer.serve([&](const Bytes& frame) {
            return end == "no reply" && frame == protocol::speed_frame(14);
        });
        bench.start();
        QVERIFY(wait_for([&] { return bench.text("speed") == "speed 12.0 m/min"; }, 15000));
        QCOMPARE(bench.text("state"), QString("running"));
        QCOMPARE(bench.text("target"), QString("target speed 6  angle 10"));
        if (end == "stop")
            bench.click("stop");
        if (end == "close")
            bench.window->close();
        QVERIFY(wait_for([&] { return !bench.window->running(); }, 20000));
        served.get();
        QCOMPARE(bench.text("state"), state);
        QCOMPARE(is_red(bench.find("state")) || bench.find("state")->styleSheet().contains("c01010"), red);
        QVERIFY2(bench.text("speed").startsWith("speed 12.0 m/min (last reading, ") && bench.text("speed").endsWith(" s ago)"),
                 qPrintable(bench.text("speed")));
        QVERIFY(bench.text("length").startsWith("length 0.7 m (last reading, "));
        QCOMPARE(bench.find("state")->accessibleName(), state);
        QVERIFY2(is_red(bench.find("status")) == red, qPrintable(bench.status()));
    }

    // A lost device shows at once, in red, while it is opened again; only Stop is left to press.
    void a_lost_device_shows_at_once_and_leaves_only_stop()
    {
        WorkoutBench bench("1:00 speed 6 angle 10 long\n");
        QVERIFY(bench.connect());
        auto served = bench.peer.serve();
        bench.start();
        QVERIFY(wait_for([&] { return bench.text("speed") == "speed 12.0 m/min"; }, 15000));
        bench.peer.hang_up();
        served.get();
        QVERIFY(wait_for([&] { return bench.text("state") == "device lost"; }, 2000));
        QVERIFY(bench.window->running());
        QVERIFY(is_red(bench.find("status")));
        for (const char* button : {"pause", "next", "harder", "easier"})
            QVERIFY2(!bench.find<QPushButton>(button)->isEnabled(), button);
        QVERIFY(bench.find<QPushButton>("stop")->isEnabled());
        QVERIFY(wait_for([&] { return !bench.window->running(); }, 15000));
        QCOMPARE(bench.text("state"), QString("device lost"));
    }

    // With the disk full before Start nothing goes out, the run's folder goes
    // again, no run reaches the history, and the reason is said in red.
    void a_run_that_cannot_begin_says_why_and_keeps_nothing()
    {
        WorkoutBench bench("6 speed 6 angle 10 short\n");
        QVERIFY(bench.connect());
        // The history keeps in order: once a run kept after another is read
        // back, its word on the one before has come.
        QVERIFY(QTest::qWaitForWindowActive(bench.window.get()));
        QTest::keyClick(bench.window.get(), Qt::Key_H, Qt::ControlModifier);
        QTableView* runs = nullptr;
        QVERIFY(wait_for([&] { return (runs = bench.window->findChild<QTableView*>("history")) != nullptr; }, 2000));
        auto keep_one_and_read_back = [&](int rows) {
            history::Run run;
            run.id = QUuid::createUuid();
            run.started = run.ended = QDateTime::currentDateTime();
            run.program = run.program_hash = run.port = run.desk = run.folder = QStringLiteral("another");
            bench.window->training().keep(run);
            return wait_for([&] { return runs->model()->rowCount() == rows; }, 10000);
        };
        QVERIFY(keep_one_and_read_back(1));  // the history is open before the disk fills
        disk_stand_in::full = true;
        bench.start();
        QVERIFY(bench.wait_for_end(5000));
        disk_stand_in::full = false;
        QCOMPARE(bench.peer.frames_heard.load(), 0);
        QVERIFY2(bench.status().startsWith("the run could not begin: ") && bench.status().contains("No space left on device"),
                 qPrintable(bench.status()));
        QVERIFY(is_red(bench.find("status")));
        QCOMPARE(bench.text("state"), QString("failed"));
        QVERIFY(QDir(history::runs_folder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
        QVERIFY(keep_one_and_read_back(2));
        runs->window()->close();
        auto* failures = bench.find<QListWidget>("failures");
        QVERIFY2(failures->count() == 0, qPrintable(lines_of(failures).join('|')));
    }

    // A history that cannot keep the run says so among the failures; the end's own line stays the status.
    void a_run_the_history_cannot_keep_is_listed_beside_its_end()
    {
        QTemporaryDir dir;
        write_file(dir.filePath("a file"), "not a folder");
        qputenv("TOVRANE_HISTORY", "sqlite:" + QFile::encodeName(dir.filePath("a file/history.sqlite")));
        WorkoutBench bench("5 speed 6 angle 10 short\n");
        qunsetenv("TOVRANE_HISTORY");
        QVERIFY(bench.connect());
        auto served = bench.peer.serve();
        bench.start();
        QVERIFY(bench.wait_for_end(20000));
        served.get();
        auto* failures = bench.find<QListWidget>("failures");
        QVERIFY(wait_for([&] { return failures->count() > 0; }, 5000));
        QVERIFY2(lines_of(failures) == QStringList{failures->item(0)->text()}
                     && failures->item(0)->text().startsWith("the training history could not keep the run: cannot open"),
                 qPrintable(lines_of(failures).join('|')));
        QCOMPARE(bench.status(), QString("the program finished; Stop sent and answered"));
    }

    // The wall view hides the menu bar, not the menus' keys.
    void the_menus_keys_work_in_the_wall_view()
    {
        WorkoutBench bench("5 speed 6 angle 10 short\n");
        bench.window->show_wall_view(true);
        QVERIFY(QTest::qWaitForWindowActive(bench.window.get()));
        QTest::keyClick(bench.window.get(), Qt::Key_H, Qt::ControlModifier);
        QWidget* history = nullptr;
        QVERIFY(wait_for([&] { return (history = bench.window->findChild<QWidget*>("history_dialog")) != nullptr; },
                               2000));
        history->close();
    }

    // Harder three times: the step's target and the offset among the big values.
    void the_target_and_the_offset_are_shown()
    {
        WorkoutBench bench("1:00 speed 6 angle 10 long\n1:00 speed 8 angle 20 more\n");
        QVERIFY(bench.connect());
        auto served = bench.peer.serve();
        bench.start();
        QVERIFY(wait_for([&] { return bench.peer.frames_heard.load() >= 4; }, 15000));
        for (int i = 0; i < 3; ++i)
            bench.click("harder");
        QVERIFY(wait_for([&] { return bench.text("target") == "target speed 9  angle 10"; }, 10000));
        QCOMPARE(bench.text("offset"), QString("+3"));
        bench.click("stop");
        QVERIFY(bench.wait_for_end(5000));
        served.get();
    }

    // A line said during the run stays, in red, under the progress repainted
    // each second, after the end too, and goes into the summary.
    void failures_stay_on_screen_and_in_the_summary_on_a_full_disk()
    {
        WorkoutBench bench("6 speed 6 angle 10 short\n");
        QVERIFY(bench.connect());
        auto served = bench.peer.serve();
        bench.start();
        QVERIFY(wait_for([&] { return bench.window->running() && bench.peer.frames_heard.load() > 0; }, 5000));
        disk_stand_in::full = true;
        auto* failures = bench.find<QListWidget>("failures");
        QVERIFY(wait_for([&] { return failures->count() > 0; }, 15000));
        const QString first = failures->item(0)->text();
        QVERIFY2(first.contains("No space left on device"), qPrintable(first));
        QTest::qWait(1500);  // progress repaints the status every second meanwhile
        QCOMPARE(failures->item(0)->text(), first);
        QVERIFY(failures->isVisible() && is_red(failures));
        QVERIFY(bench.wait_for_end(20000));
        served.get();
        disk_stand_in::full = false;
        const QStringList said = lines_of(failures);
        QVERIFY2(said.first() == first && failures->isVisible(), qPrintable(said.join('|')));
        for (const char* what : {"record", "journal", "summary"})
            QVERIFY2(said.filter(what).size() >= 1, qPrintable(what + (": " + said.join('|'))));
        // summary.txt could not be written: the window says so, in red.
        const QString summary = bench.text("summary");
        QVERIFY2(summary.startsWith("NOT KEPT (cannot ") && summary.contains("No space left on device"),
                 qPrintable(summary));
        QVERIFY(is_red(bench.find("summary")));
        QCOMPARE(bench.text("state"), QString("finished"));

        // Where the summary can be written, it holds what went wrong.
        // The history's word on the run before may still come, and is listed too.
        auto this_runs = [&] {
            QStringList lines = lines_of(failures);
            lines.removeIf([](const QString& line) { return line.startsWith("the training history"); });
            return lines;
        };
        auto again = bench.peer.serve();
        const std::size_t heard_before = bench.peer.frames_heard.load();
        bench.start();
        QVERIFY(wait_for([&] { return bench.window->running() && bench.peer.frames_heard.load() > heard_before; }, 5000));
        QVERIFY2(this_runs().isEmpty(), "a new run starts with no failures listed");
        disk_stand_in::full = true;  // for the record's and the journal's lines, not for the summary
        QVERIFY(wait_for([&] { return !this_runs().isEmpty(); }, 15000));
        disk_stand_in::full = false;
        QVERIFY(bench.wait_for_end(20000));
        again.get();
        const std::vector<workout_window::PastRun> past = workout_window::past_runs();
        const auto newest = std::max_element(past.begin(), past.end(), [](const auto& a, const auto& b) {
            return a.folder < b.folder;
        });
        QVERIFY2(!newest->summary.failures.isEmpty(), qPrintable(newest->folder));
        QVERIFY(newest->summary.failures.first().contains("No space left on device"));
    }

    // The last sync of a file fails with nothing written after it: the wait says so, once.
    void the_last_failed_sync_is_said_by_the_wait()
    {
        QTemporaryDir dir;
        std::FILE* file = std::fopen(QFile::encodeName(dir.filePath("record.csv")).constData(), "wb");
        QVERIFY(file);
        disk_stand_in::full = true;
        QVERIFY(serial_link::write_durably(file, "time,speed_m_min,length_m\n"));
        errno = 0;
        QVERIFY(!serial_link::wait_for_syncs());
        QCOMPARE(errno, ENOSPC);
        disk_stand_in::full = false;
        QVERIFY(!serial_link::write_durably(file, "2026-12-17T09:30:05.000Z,6.0,0.1\n"));  // and to its writer
        QCOMPARE(errno, ENOSPC);
        QVERIFY(serial_link::wait_for_syncs());  // said once
        std::fclose(file);
    }

    // A slow disk: the wait returns once the sync under way is done, not when it was taken up.
    void waiting_for_syncs_waits_for_the_one_under_way()
    {
        QTemporaryDir dir;
        std::FILE* file = std::fopen(QFile::encodeName(dir.filePath("journal.csv")).constData(), "wb");
        QVERIFY(file);
        sync_takes_ms = 300;
        for (int round = 0; round < 3; ++round) {
            const int before = syncs_done.load();
            QVERIFY(serial_link::write_durably(file, "a line\n"));
            QVERIFY(serial_link::wait_for_syncs());
            QCOMPARE(syncs_done.load(), before + 1);
        }
        std::fclose(file);
    }

    void a_long_label_wraps_and_keeps_the_clocks_in_sight()
    {
        const QByteArray label = "a very long label that somebody wrote for the first warm-up!";
        QCOMPARE(label.size(), 60);
        WorkoutBench bench("1:00 speed 6 angle 10 " + label + "\n1:00 speed 8 rest\n");
        bench.window->resize(1280, 800);
        QVERIFY(wait_for([&] { return bench.window->width() == 1280; }, 2000));
        QTest::qWait(50);
        QVERIFY2(bench.window->minimumSizeHint().width() <= 1280,
                 qPrintable(QString("%1 px").arg(bench.window->minimumSizeHint().width())));
        QCOMPARE(bench.text("step"), "step 1 of 2  " + QString(label));
        for (const char* clock : {"step_time_left", "program_time_left"}) {
            QLabel* value = bench.find(clock);
            const QRect shown(value->mapTo(bench.window.get(), QPoint(0, 0)), value->size());
            QVERIFY2(bench.window->rect().contains(shown) && value->width() >= value->sizeHint().width(),
                     qPrintable(QString("%1 at %2..%3").arg(clock).arg(shown.left()).arg(shown.right())));
        }
    }

    // The values' font sizes follow the window's; F11 shows the wall view.
    void the_values_grow_with_the_window_and_f11_fills_the_screen()
    {
        WorkoutBench bench(three_steps);
        bench.window->resize(1000, 760);
        QVERIFY(wait_for([&] { return bench.window->height() == 760; }, 2000));
        const int small = bench.find("step_time_left")->font().pixelSize();
        bench.window->resize(2000, 1400);
        QVERIFY(wait_for([&] { return bench.window->height() == 1400; }, 2000));
        const int large = bench.find("step_time_left")->font().pixelSize();
        QVERIFY2(large >= small * 18 / 10, qPrintable(QString("%1 px, then %2 px").arg(small).arg(large)));
        bench.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(bench.window.get()));
        QTest::keyClick(bench.find("step"), Qt::Key_F11);
        QVERIFY(bench.window->wall_view());
        QVERIFY(bench.find<QWidget>("plan")->isHidden());
        // The wall view is the run's tile, with the values of its own.
        const auto* tile = bench.find<QWidget>("wall_tile");
        for (const char* value : {"state", "step", "target", "step_time_left", "program_time_left", "next_step"})
            QVERIFY2(tile->findChild<QLabel*>(value) && tile->findChild<QLabel*>(value)->isVisible(), value);
        QTest::keyClick(bench.find("step"), Qt::Key_F11);
        QVERIFY(!bench.window->wall_view());
        QVERIFY(bench.find<QWidget>("plan")->isVisible());
        // A held F11 is one switch, not one for each of the key's repeats.
        QWidget* step = bench.find("step");
        QTest::simulateEvent(step, true, Qt::Key_F11, Qt::NoModifier, QString(), false);
        for (int repeat = 0; repeat < 3; ++repeat) {
            QTest::simulateEvent(step, false, Qt::Key_F11, Qt::NoModifier, QString(), true);
            QTest::simulateEvent(step, true, Qt::Key_F11, Qt::NoModifier, QString(), true);
        }
        QTest::simulateEvent(step, false, Qt::Key_F11, Qt::NoModifier, QString(), false);
        QVERIFY(bench.window->wall_view());
    }

    void a_program_with_faults_says_where_they_are_listed()
    {
        WorkoutBench bench("1:00 speed 21\n");
        QCOMPARE(bench.text("step"), QString("the program has faults: listed below"));
        QCOMPARE(bench.text("state"), QString("program has faults"));
        QVERIFY(bench.find<QWidget>("plan")->accessibleDescription().startsWith(
            "This program has a fault and cannot run: it is listed below"));
    }

    void screen_readers_hear_the_plan_and_the_port_list()
    {
        WorkoutBench bench("2:00 speed 4 angle 0 easy start\nrepeat 2\n  1:00 speed 10 push\nend\n");
        QCOMPARE(bench.find<QWidget>("plan")->accessibleDescription(),
                 QString("3 steps, 0:04:00: 2:00 speed 4 angle 0 easy start; 1:00 speed 10 angle 0 push, round 1 "
                         "of 2; 1:00 speed 10 angle 0 push, round 2 of 2"));
        QToolButton* arrow = nullptr;
        for (QToolButton* button : bench.find<QLineEdit>("port")->findChildren<QToolButton*>())
            if (button->defaultAction() && button->defaultAction()->objectName() == "act_list_ports")
                arrow = button;
        QVERIFY(arrow);
        QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(arrow);
        QVERIFY(reader);
        QCOMPARE(reader->text(QAccessible::Name), QString("Serial ports on this computer"));
    }

    // The port that connected is there in the next session; without one the status asks for it.
    void the_last_port_is_remembered()
    {
        WorkoutBench bench(three_steps);
        QVERIFY2(bench.status().contains("a port is needed"), qPrintable(bench.status()));
        QVERIFY(bench.connect());
        bench.open_window();
        QCOMPARE(bench.find<QLineEdit>("port")->text(), bench.peer.slave_path());
    }

    // The plan that runs is the file as it is at Start, checked as at load;
    // a change during the run is read at its end.
    void the_plan_that_runs_is_the_file_on_disk()
    {
        WorkoutBench bench("5 speed 6 angle 10 short\n");
        QVERIFY(bench.connect());
        write_file(bench.program_path(), "5 speed 10 angle 10 short\n");
        auto first = bench.peer.serve();
        bench.start();
        QVERIFY(wait_for([&] { return bench.peer.frames_heard.load() >= 4; }, 15000));
        write_file(bench.program_path(), "5 speed 15 angle 40 steeper\n");
        QVERIFY(bench.wait_for_end(20000));
        const std::vector<Heard> heard = commands_of(first.get());
        QCOMPARE(heard.at(2).frame, protocol::speed_frame(10));
        QVERIFY2(bench.status().contains("the program file changed during the run and is read again"),
                 qPrintable(bench.status()));
        QCOMPARE(bench.text("step"), QString("step 1 of 1  steeper"));
        auto second = bench.peer.serve();
        bench.start();
        QVERIFY(bench.wait_for_end(20000));
        const std::vector<Heard> next = commands_of(second.get());
        QCOMPARE(next.at(1).frame, protocol::angle_frame(40));
        QCOMPARE(next.at(2).frame, protocol::speed_frame(15));

        // A fault written in before Start: nothing goes out.
        write_file(bench.program_path(), "5 speed 25\n");
        bench.start();
        QVERIFY(!bench.window->running());
        QCOMPARE(bench.text("state"), QString("program has faults"));
        QCOMPARE(bench.peer.received(milliseconds(300)), Bytes{});
    }

    // The chart of a run that ended sits on the line's times: each step from
    // its first frame, Stop where the Stop frame went out, and after a Stop
    // the steps that never ran where they would have run.
    void the_chart_shows_where_a_run_ended_data()
    {
        QTest::addColumn<QByteArray>("program");
        QTest::addColumn<QString>("stop_in");  // the step Stop is pressed in; empty: the program runs to its end
        QTest::addColumn<QList<int>>("band_starts");  // ms after the first step's first frame
        QTest::addColumn<int>("steps_run");
        QTest::addColumn<int>("silent_speed");  // a speed frame the controller does not answer; -1: none
        QTest::newRow("Stop in the second step") << three_steps << "step 2 of 3" << QList<int>{0, 6000, 12000} << 2 << -1;
        QTest::newRow("the program's end") << QByteArray("5 speed 6 angle 10 one\n5 speed 8 two\n") << ""
                                           << QList<int>{0, 5000} << 2 << -1;
        QTest::newRow("a set-point nobody answers") << three_steps << "" << QList<int>{0, 6000, 12000} << 2 << 14;
    }

    void the_chart_shows_where_a_run_ended()
    {
        QFETCH(QByteArray, program);
        QFETCH(QString, stop_in);
        QFETCH(QList<int>, band_starts);
        QFETCH(int, steps_run);
        QFETCH(int, silent_speed);
        WorkoutBench bench(program);
        QVERIFY(bench.connect());
        const std::int64_t wall_then = QDateTime::currentMSecsSinceEpoch();
        const Clock::time_point then = Clock::now();
        auto wall_of = [&](Clock::time_point at) { return wall_then + ms_between(then, at); };
        auto served = bench.peer.serve([&](const Bytes& frame) {
            return silent_speed >= 0 && frame == bytes_of(protocol::speed_frame(silent_speed));
        });
        bench.start();
        if (!stop_in.isEmpty()) {
            QVERIFY(wait_for([&] { return bench.text("step").startsWith(stop_in); }, 10000));
            bench.click("stop");
        }
        QVERIFY(bench.wait_for_end(20000));
        const std::vector<Heard> commands = commands_of(served.get());
        const std::int64_t first_frame = wall_of(commands.at(1).at);  // after Remote
        const std::int64_t stop_frame = wall_of(commands.back().at);
        QCOMPARE(commands.back().frame, bytes_of(protocol::stop_frame));
        const plot::JournalEvents& events = bench.find<workout_window::PlanChart>("plan")->chart().journal;
        auto near = [](std::int64_t drawn, std::int64_t heard) { return std::abs(drawn - heard) < 300; };
        QCOMPARE(events.steps.size(), std::size_t(band_starts.size()));
        for (std::size_t k = 0; k < events.steps.size(); ++k) {
            const plot::StepBand& band = events.steps[k];
            QVERIFY2(near(band.from_ms, first_frame + band_starts[int(k)]),
                     qPrintable(QString("%1 drawn %2 ms after the first frame, not %3")
                                    .arg(band.label).arg(band.from_ms - first_frame).arg(band_starts[int(k)])));
            QCOMPARE(band.label.endsWith(workout_window::not_run), int(k) >= steps_run);
        }
        QCOMPARE(events.markers.size(), std::size_t{1});
        QCOMPARE(events.markers.front().label, QString("Stop"));
        QVERIFY2(near(events.markers.front().time_ms, stop_frame),
                 qPrintable(QString("Stop drawn %1 ms after its frame").arg(events.markers.front().time_ms - stop_frame)));
        QVERIFY(events.set_points.back().ended);
        QCOMPARE(events.set_points.back().time_ms, events.markers.front().time_ms);
    }

    // While paused the steps after the current one move on with the clock,
    // and a Stop in the pause leaves them there, not run. The steps sit at
    // the runner's times, however late this thread hears of them.
    void a_pause_moves_the_later_steps()
    {
        workout_window::PlanChart chart(nullptr);
        const workout::Program program = workout::parse_program(three_steps.toStdString(), "climb.program");
        chart.show_plan(program);
        chart.begin_run("no record yet");
        const std::int64_t began = QDateTime::currentMSecsSinceEpoch() - 1100;
        runner::Progress progress{0, 6, 17, false, began + 6000, began + 17000, began};
        chart.step_began(0, program, progress);
        QCOMPARE(chart.chart().journal.steps[0].from_ms, began);
        QCOMPARE(chart.chart().elapsed_from_ms, began);
        QCOMPARE(chart.chart().journal.steps[1].from_ms, began + 6000);
        progress.paused = true;
        progress.step_end_ms += 2500;  // two and a half seconds paused
        progress.program_end_ms += 2500;
        chart.progress(progress);
        QCOMPARE(chart.chart().journal.steps[1].from_ms, began + 8500);
        QCOMPARE(chart.chart().journal.steps[2].from_ms, began + 14500);
        QCOMPARE(chart.chart().journal.set_points.back().time_ms, began + 19500);

        chart.end_run(began + 4000, 1, true);
        const plot::JournalEvents& ended = chart.chart().journal;
        QCOMPARE(ended.markers.front().time_ms, began + 4000);
        QCOMPARE(ended.steps[1].label, "push 25°" + workout_window::not_run);
        QCOMPARE(ended.steps[1].from_ms, began + 8500);
        QCOMPARE(ended.steps[2].from_ms, began + 14500);
        QCOMPARE(ended.steps[2].to_ms, began + 19500);
    }

    // Paused, the schedule's end moves on with the clock between reports:
    // a Stop pressed after the end as last told is drawn where it was pressed.
    void a_stop_in_a_pause_is_drawn_where_it_was_pressed()
    {
        workout_window::PlanChart chart(nullptr);
        const workout::Program program = workout::parse_program("5 speed 6 angle 10 short\n", "climb.program");
        chart.show_plan(program);
        chart.begin_run("no record yet");
        const std::int64_t began = QDateTime::currentMSecsSinceEpoch();
        chart.step_began(0, program, runner::Progress{0, 5, 5, false, began + 5000, began + 5000, began});
        chart.progress(runner::Progress{0, 0, 0, true, began + 5100, began + 5100, began});  // paused at 4.9 s
        chart.end_run(began + 5900, 1, true);
        QCOMPARE(chart.chart().journal.markers.front().time_ms, began + 5900);
    }

    // The runner's own Stop at the program's end is heard here a second
    // later, when its reply is in: the chart ends at the schedule's end.
    void a_program_run_to_its_end_is_drawn_ending_on_time()
    {
        workout_window::PlanChart chart(nullptr);
        const workout::Program program = workout::parse_program("5 speed 6 angle 10 short\n", "climb.program");
        chart.show_plan(program);
        chart.begin_run("no record yet");
        const std::int64_t began = QDateTime::currentMSecsSinceEpoch();
        chart.step_began(0, program, runner::Progress{0, 5, 5, false, began + 5000, began + 5000, began});
        chart.end_run(began + 6000, 1, true);
        QCOMPARE(chart.chart().journal.markers.front().time_ms, began + 5000);
    }

    // A run that ended without its Stop (a device that never came back):
    // the chart marks the end and draws no stop of the machine.
    void a_run_without_its_stop_is_not_drawn_as_stopped()
    {
        const workout::Program program = workout::parse_program(three_steps.toStdString(), "climb.program");
        for (const bool stop_sent : {true, false}) {
            workout_window::PlanChart chart(nullptr);
            chart.show_plan(program);
            chart.begin_run("no record yet");
            const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
            chart.step_began(0, program, runner::Progress{0, 6, 17, false, now + 6000, now + 17000, now});
            chart.end_run(now + 3000, 1, stop_sent);
            const plot::JournalEvents& events = chart.chart().journal;
            QCOMPARE(events.markers.size(), std::size_t{1});
            QCOMPARE(events.markers.front().label, stop_sent ? QString("Stop") : QString("no Stop sent"));
            QCOMPARE(events.set_points.back().ended, stop_sent);
        }
    }

    // A tone 3, 2 and 1 s before each step changes and one at the end, each on time; off when turned off.
    void cues_are_asked_for_on_time()
    {
        WorkoutBench bench("5 speed 6 angle 10 one\n5 speed 8 two\n");
        std::vector<std::pair<Clock::time_point, workout_window::Cue>> cues;
        bench.window->set_cue_sound(std::make_unique<HeardCues>(cues));
        auto* toggle = bench.window->findChild<QAction*>("sound_cues");
        QVERIFY(toggle && toggle->isCheckable() && toggle->isChecked());
        QVERIFY(bench.connect());
        auto served = bench.peer.serve();
        bench.start();
        QVERIFY(bench.wait_for_end(20000));
        const std::vector<Heard> commands = commands_of(served.get());
        const Clock::time_point second_step = commands.at(4).at;  // step 2's speed
        const Clock::time_point stop = commands.back().at;
        using workout_window::Cue;
        const std::vector<std::pair<Clock::time_point, Cue>> due{
            {second_step - milliseconds(3000), Cue::countdown}, {second_step - milliseconds(2000), Cue::countdown},
            {second_step - milliseconds(1000), Cue::countdown}, {stop - milliseconds(3000), Cue::countdown},
            {stop - milliseconds(2000), Cue::countdown},        {stop - milliseconds(1000), Cue::countdown},
            {stop, Cue::end}};
        QCOMPARE(cues.size(), due.size());
        for (std::size_t i = 0; i < due.size(); ++i) {
            const qint64 off = ms_between(due[i].first, cues[i].first);
            qInfo("cue %zu: %lld ms off", i, static_cast<long long>(off));
            QVERIFY2(cues[i].second == due[i].second && off >= -150 && off <= 250,
                     qPrintable(QString("cue %1: %2 ms off").arg(i).arg(off)));
        }

        toggle->setChecked(false);
        QVERIFY(!bench.make_window()->findChild<QAction*>("sound_cues")->isChecked());  // remembered
        cues.clear();
        auto quiet = bench.peer.serve();
        bench.start();
        QVERIFY(bench.wait_for_end(20000));
        quiet.get();
        QCOMPARE(cues.size(), std::size_t{0});
    }

    void folder_names_are_cut_at_a_character_then_trimmed_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kept");
        const QString a79(79, QLatin1Char('a'));
        QTest::newRow("an emoji across the cut") << a79 + QString::fromUtf8("\xF0\x9F\xA7\x97 x") << a79;
        QTest::newRow("an accent across the cut") << a79 + QString::fromUtf8("e\xCC\x81 x") << a79;
        QTest::newRow("a space at the cut") << a79 + " tail" << a79;
        QTest::newRow("a dot and a space at the cut") << QString(78, 'b') + ". tail" << QString(78, 'b');
        QTest::newRow("short and clean") << QString("arc") << QString("arc");
    }

    void folder_names_are_cut_at_a_character_then_trimmed()
    {
        QFETCH(QString, name);
        QFETCH(QString, kept);
        const QDateTime at(QDate(2026, 12, 17), QTime(9, 30, 5));
        const QString folder = history::run_folder_name(at, name);
        QCOMPARE(folder, "2026-12-17 09-30-05 " + kept);
        QCOMPARE(QString::fromUtf8(folder.toUtf8()), folder);  // whole characters only
    }

    // Two runs started in the same second keep a folder each.
    void runs_in_the_same_second_keep_a_folder_each()
    {
        WorkoutBench bench(three_steps);
        const QDateTime at = QDateTime::currentDateTime();
        const QString first = history::make_run_folder(bench.program_path(), "1 speed 1\n", at);
        const QString second = history::make_run_folder(bench.program_path(), "1 speed 2\n", at);
        QVERIFY(first != second);
        QVERIFY(second.endsWith(" climb (2)"));
        QCOMPARE(read_file(QDir(first).filePath("climb.program")), QByteArray("1 speed 1\n"));
        QCOMPARE(read_file(QDir(second).filePath("climb.program")), QByteArray("1 speed 2\n"));
    }

    // Every field of a summary comes back from History as it was kept.
    void a_summary_comes_back_from_history_whole()
    {
        WorkoutBench bench(three_steps);
        history::Run kept;
        kept.program = "climb.program";
        kept.started = QDateTime(QDate(2026, 12, 17), QTime(9, 30, 5));
        kept.seconds_climbed = 3723;
        kept.metres_climbed = 172.5;
        kept.metres_planned = 180.5;
        kept.steps_done = 7;
        kept.steps = 12;
        kept.ended_said = "stopped by Stop; Stop answered";
        kept.failures = QStringList{"record: writing the record failed: No space left on device", "a second line"};
        const QString folder = history::make_run_folder(bench.program_path(), three_steps, kept.started);
        QCOMPARE(history::keep_summary(folder, kept), QString());
        const std::vector<workout_window::PastRun> past = workout_window::past_runs();
        QCOMPARE(past.size(), std::size_t{1});
        const history::Run& back = past.front().summary;
        QCOMPARE(back.program, kept.program);
        QCOMPARE(back.started, kept.started);
        QCOMPARE(back.seconds_climbed, kept.seconds_climbed);
        QCOMPARE(back.metres_climbed, kept.metres_climbed);
        QCOMPARE(back.metres_planned, kept.metres_planned);
        QCOMPARE(back.steps_done, kept.steps_done);
        QCOMPARE(back.steps, kept.steps);
        QCOMPARE(back.ended_said, kept.ended_said);
        QCOMPARE(back.failures, kept.failures);
    }

    // History's plot is found beside the program, else on PATH; when neither
    // has it, the line says so and stays.
    void a_missing_plot_is_said_and_stays()
    {
        WorkoutBench bench(three_steps);
        QVERIFY(bench.connect());
        auto served = bench.peer.serve();
        bench.start();
        QVERIFY(bench.wait_for_end(20000));
        served.get();
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bench.in_dir("nothing here")));
        QTest::keyClick(bench.window.get(), Qt::Key_H, Qt::ControlModifier);
        QTableView* history = nullptr;
        QVERIFY(wait_for([&] { return (history = bench.window->findChild<QTableView*>("history")) != nullptr; }, 2000));
        // The run is kept and read back on the history's own threads: under
        // AddressSanitizer on a machine loaded twice over, past 10 s.
        QVERIFY(wait_for([&] { return history->model()->rowCount() == 1; }, 60000));
        history->setCurrentIndex(history->model()->index(0, 0));
        QTest::keyClick(history, Qt::Key_Return);
        qputenv("PATH", path);
        auto* failures = bench.find<QListWidget>("failures");
        QVERIFY(failures->isVisible());
        QVERIFY2(failures->item(0)->text().contains("tovrane-plot is neither beside tovrane-workout nor on PATH"),
                 qPrintable(failures->item(0)->text()));
        history->window()->close();
    }
};

QTEST_MAIN(WorkoutViewTest)
#include "workout_view_test.moc"
