// The runner itself, driven through runner::run_program on a thread of its
// own as a window's port thread drives it, against a pseudo-terminal peer
// that notes when each frame came; presses go in from the test's thread at
// known moments.

#include "history/run_folder.hpp"
#include "link/interrupts.hpp"
#include "link/journal.hpp"
#include "link/serial_link.hpp"
#include "protocol/protocol.hpp"
#include "runner/controls.hpp"
#include "runner/machine_clock.hpp"
#include "runner/program_runner.hpp"
#include "runner/seam.hpp"
#include "support/open_link.hpp"
#include "support/pty_peer.hpp"
#include "workout_window/port_worker.hpp"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sys/resource.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using Heard = PtyPeer::Heard;
using Clock = std::chrono::steady_clock;
using runner::Press;
Q_DECLARE_METATYPE(runner::Press)
Q_DECLARE_METATYPE(runner::Outcome)
Q_DECLARE_METATYPE(Bytes)

namespace {

bool is_reading(const Bytes& frame)
{
    return !frame.empty() && frame[0] == 0xC2;
}

bool is_stop(const Bytes& frame)
{
    return frame == bytes_of(protocol::stop_frame);
}

Bytes angle(int degrees)
{
    return bytes_of(protocol::angle_frame(static_cast<protocol::Byte>(degrees)));
}

Bytes speed(int value)
{
    return bytes_of(protocol::speed_frame(static_cast<protocol::Byte>(value)));
}

const Bytes remote = bytes_of(protocol::remote_mode_frame);
const Bytes start = bytes_of(protocol::start_frame);
const Bytes stop = bytes_of(protocol::stop_frame);

std::vector<Bytes> commands_of(const std::vector<Heard>& heard)
{
    std::vector<Bytes> frames;
    for (const Heard& h : heard)
        if (!is_reading(h.frame))
            frames.push_back(h.frame);
    return frames;
}

long long ms_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The frame's first arrival at or after `from`, or heard.end().
std::vector<Heard>::const_iterator find_frame(const std::vector<Heard>& heard, const Bytes& frame,
                                             std::vector<Heard>::const_iterator from)
{
    return std::find_if(from, heard.end(), [&](const Heard& h) { return h.frame == frame; });
}

QByteArray shown(const std::vector<Heard>& heard)
{
    QByteArray text;
    const Clock::time_point t = heard.empty() ? Clock::now() : heard.front().at;
    for (const Heard& h : heard)
        text += QByteArray::number(ms_between(t, h.at)) + " " + QByteArray::fromStdString(serial_link::hex_bytes(h.frame))
            + "\n";
    return text;
}

// The signal a test plays, as tovrane-ctl's handler records it.
std::atomic<int> signal_came{0};
int signal_that_came()
{
    return signal_came.load();
}

// What the runner told, from its thread.
class Told : public runner::Observer {
public:
    void step_began(std::size_t k, const workout::Program&, const runner::Progress&) override
    {
        const std::lock_guard lock(mutex);
        steps.push_back(k);
    }
    void sampled(const runner::Sample&) override { ++samples; }
    void progress(const runner::Progress&) override {}
    void plan_changed(const workout::Program& program) override
    {
        const std::lock_guard lock(mutex);
        plan = program;
    }
    void said(const std::string& line) override
    {
        const std::lock_guard lock(mutex);
        lines.push_back(line);
        if (line.find(" lost: ") != std::string::npos)
            lost = true;
    }
    void stopping(runner::Outcome outcome) override
    {
        const std::lock_guard lock(mutex);
        ends.push_back(std::string("stopping: ") + runner::outcome_word(outcome));
        if (stop_on_the_line)
            stop_was_on_the_line.push_back(stop_on_the_line());
    }
    void ended(const runner::Ending& got) override
    {
        const std::lock_guard lock(mutex);
        ending = got;
        ends.push_back(std::string("ended: ") + runner::outcome_word(got.outcome));
    }
    void state_changed(const std::string& state) override
    {
        const std::lock_guard lock(mutex);
        states.push_back({Clock::now(), state});
    }
    QString all_said()
    {
        const std::lock_guard lock(mutex);
        QString text;
        for (const std::string& line : lines)
            text += QString::fromStdString(line) + "\n";
        return text;
    }

    std::mutex mutex;
    std::vector<std::size_t> steps;
    std::vector<std::string> lines;
    std::vector<std::pair<Clock::time_point, std::string>> states;
    std::vector<std::string> ends;  // stopping and ended, in the order told
    // Asked as stopping is told, on the runner's thread: whether the peer has Stop by then.
    std::function<bool()> stop_on_the_line;
    std::vector<bool> stop_was_on_the_line;
    std::atomic<int> samples{0};
    std::atomic<bool> lost{false};
    workout::Program plan;
    runner::Ending ending;
};

// One run on its own thread, on the port `port` (the peer's path, or a
// link to it), with a journal in a folder of its own.
class Run {
public:
    // `as_taken_up`, if set, runs on the runner's thread just before the run
    // begins: a press that came while the run was being taken up.
    Run(const std::string& program_text, std::chrono::milliseconds interval, const QString& port,
        std::function<void(runner::Controls&)> as_taken_up = {})
        : program_(workout::parse_program(program_text, "test.program")), port_(port)
    {
        serial_link::enable_interrupts();
        signal_came.store(0);
        thread_.reset(QThread::create([this, interval, as_taken_up] {
            QSerialPort ser;
            serial_link::configure_port(ser);
            serial_link::open_port(ser, port_);
            serial_link::keep_journal(ser, std::make_shared<serial_link::Journal>(journal_path(), "runner_test"));
            const runner::Settings settings{port_, interval, signal_that_came, &controls};
            began = Clock::now();
            if (as_taken_up)
                as_taken_up(controls);
            started.set_value();
            status.set_value(runner::run_program(ser, settings, program_, told));
            serial_link::let_go_journal(ser);
            serial_link::close_port(ser);
        }));
        thread_->start();
        started_future_.wait();
    }
    ~Run()
    {
        controls.press(Press::stop);  // a case that failed half-way ends its run
        thread_->wait();
        controls.clear();
        serial_link::resume_waits();
    }

    int wait_for_end(int timeout_s = 30)
    {
        if (status_future_.wait_for(std::chrono::seconds(timeout_s)) != std::future_status::ready)
            qFatal("the run did not end within %d s", timeout_s);
        return status_future_.get();
    }

    QString journal_path() const { return dir_.filePath("journal.csv"); }
    QByteArray journal() const
    {
        QFile file(journal_path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    runner::Controls controls;
    Told told;
    Clock::time_point began;
    std::promise<void> started;
    std::promise<int> status;

private:
    QTemporaryDir dir_;
    workout::Program program_;
    QString port_;
    std::future<void> started_future_ = started.get_future();
    std::future<int> status_future_ = status.get_future();
    std::unique_ptr<QThread> thread_;
};

// Waits on the test's thread until `done`, or fails the test.
#define AWAIT(done, timeout_ms) QVERIFY2(QTest::qWaitFor([&] { return done; }, timeout_ms), #done)

void sleep_ms(long long ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Waits until `frame` is the latest the peer heard, so that a press goes in at a known moment of it.
bool heard_last(PtyPeer& peer, std::size_t count, int timeout_ms = 10000)
{
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (peer.frames_heard.load() < count)
        if (Clock::now() > until)
            return false;
        else
            std::this_thread::sleep_for(1ms);
    return true;
}

const std::string two_steps = "5 speed 6 angle 10 warm-up\n5 speed 14 angle 25 push\n";

const Bytes length_reading = bytes_of(protocol::monitor_length_frame);

// The journal's line of the run's last Stop.
QByteArray last_stop_line(const QByteArray& journal)
{
    QByteArray stop_line;
    for (const QByteArray& line : journal.split('\n'))
        if (line.contains(",stop,"))
            stop_line = line;
    return stop_line;
}

// Raised on the runner's thread at the seam, once armed: a signal that comes
// just after the interrupt was taken.
std::atomic<bool> signal_at_seam{false};

}  // namespace

// The test's own seam, linked in place of the runner's empty one.
void runner::interrupt_taken_seam()
{
    if (signal_at_seam.exchange(false)) {
        signal_came.store(15);
        serial_link::interrupt_waits();
    }
}

class RunnerTest : public QObject {
    Q_OBJECT

private slots:
    // Stop pressed as the run is taken up, and 0, 1 and 5 ms after it began:
    // Stop goes out at once, is answered, and nothing follows it.
    void a_stop_just_after_start_is_never_lost_data()
    {
        QTest::addColumn<int>("after_ms");  // -1: as the run is taken up
        for (int ms : {-1, 0, 1, 5})
            QTest::newRow(qPrintable(QString("%1 ms").arg(ms))) << ms;
    }
    void a_stop_just_after_start_is_never_lost()
    {
        QFETCH(int, after_ms);
        for (int round = 0; round < 5; ++round) {
            PtyPeer peer;
            auto served = peer.serve({}, 5000ms, 300ms);
            Run run(two_steps, 0ms, peer.slave_path(), [&](runner::Controls& controls) {
                if (after_ms < 0)
                    controls.press(Press::stop);
            });
            if (after_ms >= 0) {
                sleep_ms(after_ms);
                run.controls.press(Press::stop);
            }
            QVERIFY2(run.wait_for_end() == 0, qPrintable(run.told.all_said()));
            const std::vector<Heard> heard = served.get();
            QVERIFY2(!heard.empty() && is_stop(heard.back().frame), shown(heard));
            QCOMPARE(run.told.ending.outcome, runner::Outcome::stopped);
            QVERIFY(run.told.ending.stop_sent && run.told.ending.stop_answered);
            QVERIFY2(ms_between(run.began, heard.back().at) < 1500, shown(heard));
        }
    }

    // Two Stops (a double press, Stop then a signal): the first Stop's reply
    // still counts, and the end is told truthfully.
    void a_second_stop_is_no_false_alarm_data()
    {
        QTest::addColumn<bool>("then_signal");
        QTest::addColumn<int>("apart_ms");
        QTest::newRow("Stop twice, 2 ms apart") << false << 2;
        QTest::newRow("Stop twice, 300 ms apart") << false << 300;
        QTest::newRow("Stop, SIGTERM 300 ms later") << true << 300;
    }
    void a_second_stop_is_no_false_alarm()
    {
        QFETCH(bool, then_signal);
        QFETCH(int, apart_ms);
        PtyPeer peer;
        auto served = peer.serve({}, 5000ms, 1500ms);
        Run run(two_steps, 0ms, peer.slave_path());
        QVERIFY(heard_last(peer, 4));
        sleep_ms(200);
        run.controls.press(Press::stop);
        QVERIFY(heard_last(peer, peer.frames_heard.load() + 1));
        sleep_ms(apart_ms);
        if (then_signal) {
            signal_came.store(15);
            serial_link::interrupt_waits();
        } else {
            run.controls.press(Press::stop);
        }
        QVERIFY2(run.wait_for_end() == 0, qPrintable(run.told.all_said()));
        const std::vector<Heard> heard = served.get();
        QVERIFY(run.told.ending.stop_sent && run.told.ending.stop_answered);
        QVERIFY2(run.told.ending.said.ends_with("; Stop sent"), run.told.ending.said.c_str());
        const auto stops = std::count_if(heard.begin(), heard.end(), [](const Heard& h) { return is_stop(h.frame); });
        QCOMPARE(stops, 1);
    }

    // Next step twice, 50 and 150 ms apart: each press moves one step, and
    // the machine gets every set-point of the step it is in, even one its
    // line does not name.
    void next_step_twice_sends_every_set_point_of_each_step_data()
    {
        QTest::addColumn<int>("apart_ms");
        QTest::newRow("50 ms apart") << 50;
        QTest::newRow("150 ms apart") << 150;
    }
    void next_step_twice_sends_every_set_point_of_each_step()
    {
        QFETCH(int, apart_ms);
        PtyPeer peer;
        auto served = peer.serve({}, 5000ms);
        Run run("30 speed 6 angle 10\n30 speed 14 angle 25\n5 angle 40\n", 0ms, peer.slave_path());
        QVERIFY(heard_last(peer, 4));  // Start
        sleep_ms(300);
        run.controls.press(Press::next_step);
        sleep_ms(apart_ms);
        run.controls.press(Press::next_step);
        QVERIFY2(run.wait_for_end() == 0, qPrintable(run.told.all_said()));
        const std::vector<Bytes> commands = commands_of(served.get());
        const std::vector<Bytes> expected{remote, angle(10), speed(6), start, angle(25), speed(14), angle(40), speed(14), stop};
        QCOMPARE(commands, expected);
        QCOMPARE(run.told.steps, (std::vector<std::size_t>{0, 1, 2}));
    }

    // Next step pressed while Start's reply is read: step 1 is not set up
    // again; step 2 follows once Start is answered.
    void next_step_during_starts_read_goes_to_step_2()
    {
        PtyPeer peer;
        peer.reply_delay = [](const Bytes& frame) { return frame == start ? 400ms : 0ms; };
        auto served = peer.serve({}, 5000ms);
        Run run(two_steps, 0ms, peer.slave_path());
        QVERIFY(heard_last(peer, 4));
        sleep_ms(100);
        run.controls.press(Press::next_step);
        QVERIFY2(run.wait_for_end() == 0, qPrintable(run.told.all_said()));
        const std::vector<Heard> heard = served.get();
        const std::vector<Bytes> commands = commands_of(heard);
        const std::vector<Bytes> expected{remote, angle(10), speed(6), start, angle(25), speed(14), stop};
        QCOMPARE(commands, expected);
        const auto started = find_frame(heard, start, heard.begin());
        const auto step_2 = find_frame(heard, angle(25), started);
        QVERIFY2(ms_between(started->at, step_2->at) >= 400, shown(heard));
    }

    // Pause pressed during Remote's exchange: Stop goes out at once, not
    // after Remote's reply, Resume sends Remote again, and step 1 keeps its
    // length from its own first frame.
    void pause_during_remote_stops_at_once_and_leaves_step_1_its_length()
    {
        PtyPeer peer;
        peer.reply_delay = [](const Bytes& frame) { return frame == remote ? 600ms : 0ms; };
        auto served = peer.serve({}, 5000ms, 4000ms);
        Run run(two_steps, 0ms, peer.slave_path());
        QVERIFY(heard_last(peer, 1));
        sleep_ms(20);
        run.controls.press(Press::pause);
        QVERIFY(heard_last(peer, 2));
        sleep_ms(1500);
        run.controls.press(Press::resume);
        const int status = run.wait_for_end();
        const std::vector<Heard> heard = served.get();
        QVERIFY2(status == 0, qPrintable(run.told.all_said() + shown(heard)));
        QVERIFY2(heard.size() >= 2 && is_stop(heard[1].frame), shown(heard));
        QVERIFY2(ms_between(heard[0].at, heard[1].at) < 200, shown(heard));
        // Remote was cut short: Resume sends it again before step 1.
        QVERIFY2(heard.size() >= 3 && heard[2].frame == remote, shown(heard));
        const auto step_1 = find_frame(heard, angle(10), heard.begin());
        const auto step_2 = find_frame(heard, angle(25), step_1);
        QVERIFY2(step_1 != heard.end() && step_2 != heard.end(), shown(heard));
        const long long late = ms_between(step_1->at, step_2->at) - 5000;
        qInfo("Pause's Stop %lld ms after Remote; step 2 %lld ms late from step 1's first frame",
              ms_between(heard[0].at, heard[1].at), late);
        QVERIFY2(late >= -20 && late <= 300, shown(heard));
        QCOMPARE(run.told.ending.pauses.size(), std::size_t{1});
        QVERIFY2(run.told.ending.seconds_climbed >= 9 && run.told.ending.seconds_climbed <= 11,
                 qPrintable(QString::number(run.told.ending.seconds_climbed)));
    }

    // Paused, the machine stands still: Harder and Easier change the plan but
    // send nothing, no reading goes out, and Resume is taken only after
    // Pause's own Stop, even when pressed with it.
    void paused_nothing_goes_out_until_resume()
    {
        PtyPeer peer;
        auto served = peer.serve({}, 5000ms, 3000ms);
        Run run("30 speed 6 angle 10\n", 0ms, peer.slave_path());
        QVERIFY(heard_last(peer, 6));  // sampling
        run.controls.press(Press::pause);
        run.controls.press(Press::resume);
        AWAIT(run.told.steps.size() == 1 && peer.stops_heard.load() == 1, 5000);
        QVERIFY(heard_last(peer, peer.frames_heard.load() + 3));  // angle, speed, Start again
        run.controls.press(Press::pause);
        AWAIT(peer.stops_heard.load() == 2, 5000);
        const std::size_t paused_at = peer.frames_heard.load();
        run.controls.press(Press::harder);
        run.controls.press(Press::harder);
        sleep_ms(1500);
        QCOMPARE(peer.frames_heard.load(), paused_at);
        run.controls.press(Press::stop);
        QVERIFY2(run.wait_for_end() == 0, qPrintable(run.told.all_said()));
        const std::vector<Heard> heard = served.get();
        const auto first_stop = find_frame(heard, stop, heard.begin());
        QVERIFY2(first_stop != heard.end() && first_stop + 3 < heard.end(), shown(heard));
        QCOMPARE((std::vector<Bytes>{(first_stop + 1)->frame, (first_stop + 2)->frame, (first_stop + 3)->frame}),
                 (std::vector<Bytes>{angle(10), speed(6), start}));
        QCOMPARE(heard.size(), paused_at + 1);  // the last Stop alone after the pause's
        QCOMPARE(run.told.plan.steps.at(0).speed, 8);
    }

    // Twenty quick Harder presses: the step's frames keep their time, and the
    // presses coalesce into few speed frames, the newest speed last.
    void quick_harder_presses_coalesce_and_never_delay_a_step()
    {
        PtyPeer peer;
        auto served = peer.serve({}, 5000ms);
        Run run("5 speed 6 angle 10\n5 speed 8 angle 25\n", 0ms, peer.slave_path());
        QVERIFY(heard_last(peer, 4));
        for (int i = 0; i < 20; ++i) {
            run.controls.press(Press::harder);
            sleep_ms(50);
        }
        QVERIFY2(run.wait_for_end() == 0, qPrintable(run.told.all_said()));
        const std::vector<Heard> heard = served.get();
        const auto step_1 = find_frame(heard, angle(10), heard.begin());
        const auto step_2 = find_frame(heard, angle(25), step_1);
        QVERIFY2(step_2 != heard.end(), shown(heard));
        const long long late = ms_between(step_1->at, step_2->at) - 5000;
        QVERIFY2(late >= -20 && late <= 300, shown(heard));
        long speeds_in_step_1 = 0;
        for (auto h = step_1 + 3; h != step_2; ++h)
            speeds_in_step_1 += h->frame[0] == 0xA0 && h->frame[1] == 0x02;
        qInfo("20 Harder presses: %ld speed frames in step 1, step 2 %lld ms late", speeds_in_step_1, late);
        QVERIFY2(speeds_in_step_1 >= 1 && speeds_in_step_1 <= 4, shown(heard));
        QCOMPARE((step_2 + 1)->frame, speed(20));
        QCOMPARE(run.told.ending.steps.at(1).speed, 20);
        QCOMPARE(run.told.ending.steps.at(1).planned_speed, 8);
    }

    // The offset stops at +20 and at -20: Harder past the top and back, and
    // Easier past the bottom, leave every step within 0 to 20 of its plan.
    // From a plan of 10, coming back 10 presses from either limit tells
    // +-20 (still 20, still 0) from +-19 (19, 1).
    void the_offset_stays_within_its_limits()
    {
        PtyPeer peer;
        auto served = peer.serve({}, 5000ms);
        Run run("20 speed 10 angle 10\n", 0ms, peer.slave_path());
        QVERIFY(heard_last(peer, 4));
        auto press = [&](Press which, int times) {
            for (int i = 0; i < times; ++i)
                run.controls.press(which);
            sleep_ms(3500);  // past a sample under way and the speed's exchange
        };
        press(Press::harder, 25);  // +20: 20
        press(Press::easier, 10);  // +10: still 20
        press(Press::easier, 40);  // -20: 0
        press(Press::harder, 10);  // -10: still 0
        run.controls.press(Press::stop);
        QVERIFY2(run.wait_for_end() == 0, qPrintable(run.told.all_said()));
        std::vector<Bytes> speeds;
        for (const Bytes& frame : commands_of(served.get()))
            if (frame[0] == 0xA0 && frame[1] == 0x02)
                speeds.push_back(frame);
        QCOMPARE(speeds, (std::vector<Bytes>{speed(10), speed(20), speed(0)}));
    }

    // Harder with samples 5 s apart: the speed goes out within 0.3 s, not at the next sample.
    void harder_between_samples_goes_out_at_once()
    {
        PtyPeer peer;
        auto served = peer.serve({}, 8000ms);
        Run run("12 speed 6 angle 10\n", 5000ms, peer.slave_path());
        QVERIFY(heard_last(peer, 4));
        sleep_ms(2000);  // past Start's read: the runner sleeps until the slot at 5 s
        const Clock::time_point pressed = Clock::now();
        run.controls.press(Press::harder);
        QVERIFY(heard_last(peer, 5));
        const Clock::time_point heard_at = Clock::now();
        run.controls.press(Press::stop);
        QVERIFY2(run.wait_for_end() == 0, qPrintable(run.told.all_said()));
        const std::vector<Heard> heard = served.get();
        QCOMPARE(heard.at(4).frame, speed(7));
        QVERIFY2(ms_between(pressed, heard_at) < 300, shown(heard));
    }

    // Input left on the line (a late reply, noise) is dropped before Stop:
    // the journal's stop line holds Stop's own reply.
    void stale_input_is_dropped_before_stop()
    {
        PtyPeer peer;
        auto served = peer.serve({}, 5000ms);
        Run run("10 speed 6 angle 10\n", 10000ms, peer.slave_path());
        QVERIFY(heard_last(peer, 4));
        sleep_ms(1500);  // past Start's read
        peer.write(Bytes{0x55, 0x66, 0x77});
        sleep_ms(300);
        run.controls.press(Press::stop);
        QVERIFY2(run.wait_for_end() == 0, qPrintable(run.told.all_said()));
        served.get();
        const QByteArray stop_hex = QByteArray::fromStdString(serial_link::hex_bytes(stop));
        QByteArray stop_line;
        for (const QByteArray& line : run.journal().split('\n'))
            if (line.contains(",stop,"))
                stop_line = line;
        QVERIFY2(stop_line.endsWith("," + stop_hex + "," + stop_hex + ",ok"), run.journal().constData());
    }

    // An exchange cut short by Pause leaves no reply for the next frame: a
    // set-point that the peer never answers is said as unanswered, and the run ends with Stop.
    void an_unanswered_set_point_after_a_cut_exchange_ends_with_stop()
    {
        PtyPeer peer;
        std::atomic<int> angles{0};
        // Answered after Stop's read is over: the reply waits in the input while paused.
        peer.reply_delay = [](const Bytes& frame) { return frame == angle(10) ? 1500ms : 0ms; };
        auto served = peer.serve([&](const Bytes& frame) { return frame == angle(10) && ++angles == 2; }, 5000ms,
                                 3000ms);
        Run run(two_steps, 0ms, peer.slave_path());
        QVERIFY(heard_last(peer, 2));  // angle 10, answered 1.5 s late
        sleep_ms(10);
        run.controls.press(Press::pause);
        AWAIT(peer.stops_heard.load() == 1, 3000);
        sleep_ms(2000);
        run.controls.press(Press::resume);
        QVERIFY2(run.wait_for_end() == 1, qPrintable(run.told.all_said()));
        const std::vector<Heard> heard = served.get();
        QCOMPARE(commands_of(heard), (std::vector<Bytes>{remote, angle(10), stop, angle(10), stop}));
        QCOMPARE(run.told.ending.outcome, runner::Outcome::no_reply);
        QVERIFY2(run.told.all_said().contains("angle 10: no reply within 1 s; Stop sent"), qPrintable(run.told.all_said()));
    }

    // A controller that echoes each frame 1.4 s late: Remote's echo comes
    // during Stop's read and is not Stop's answer. Stop counts as answered
    // only where its own echo follows.
    void a_late_echo_of_the_frame_before_is_no_answer_to_stop_data()
    {
        QTest::addColumn<bool>("stop_echoed");
        QTest::newRow("Stop echoed late too") << true;
        QTest::newRow("Stop never echoed") << false;
    }

    void a_late_echo_of_the_frame_before_is_no_answer_to_stop()
    {
        QFETCH(bool, stop_echoed);
        PtyPeer peer;
        peer.reply_delay = [](const Bytes&) { return 1400ms; };
        auto served = peer.serve([&](const Bytes& frame) { return !stop_echoed && frame == stop; }, 6000ms, 4000ms);
        Run run(two_steps, 0ms, peer.slave_path());
        QCOMPARE(run.wait_for_end(), 1);
        served.get();
        QCOMPARE(run.told.ending.outcome, runner::Outcome::no_reply);
        QCOMPARE(run.told.ending.stop_answered, stop_echoed);
        const QByteArray said = QByteArray::fromStdString(run.told.ending.said);
        QVERIFY2(said.endsWith(stop_echoed ? "; Stop sent"
                                            : "Stop was sent; the reply was not Stop's (A0 05 01 72 B3): make sure the machine has stopped"),
                 said.constData());
    }

    // Stop is answered only by a whole frame with its checksum that is not a
    // reading's: a late reading's reply (the peer answers a length reading
    // 1.5 s late and falls silent; Stop is pressed 0.6 s into that read), a
    // wrong checksum and a stray byte are shown raw and said as no answer.
    void stop_is_answered_only_by_a_reply_that_could_be_its_own_data()
    {
        QTest::addColumn<Bytes>("came");
        QTest::addColumn<bool>("late_reading");
        QTest::newRow("a late reading's reply") << Bytes{0xC2, 0x05, 0x01, 0x07, 0xCF, 0x6D} << true;
        QTest::newRow("a wrong checksum") << Bytes{0xA0, 0x00, 0x00, 0x00, 0x00} << false;
        QTest::newRow("a stray byte") << Bytes{0x00} << false;
    }
    void stop_is_answered_only_by_a_reply_that_could_be_its_own()
    {
        QFETCH(Bytes, came);
        QFETCH(bool, late_reading);
        PtyPeer peer;
        std::atomic<bool> silent{false};
        if (late_reading) {
            peer.reply_delay = [](const Bytes& frame) { return frame == length_reading ? 1500ms : 0ms; };
            peer.reply_instead = [came](const Bytes& frame) -> std::optional<Bytes> {
                return frame == length_reading ? std::optional(came) : std::nullopt;
            };
        } else {
            peer.reply_instead = [came](const Bytes& frame) -> std::optional<Bytes> {
                return is_stop(frame) ? std::optional(came) : std::nullopt;
            };
        }
        // After the late reading the peer answers nothing.
        auto served = peer.serve(
            [&](const Bytes& frame) { return late_reading && silent.exchange(silent || frame == length_reading); },
            5000ms, 2500ms);
        Run run("30 speed 6 angle 10\n", 0ms, peer.slave_path());
        QVERIFY(heard_last(peer, 6));  // the first sample's length reading
        sleep_ms(600);
        const Clock::time_point pressed = Clock::now();
        run.controls.press(Press::stop);
        run.wait_for_end();
        const std::vector<Heard> heard = served.get();
        QVERIFY2(is_stop(heard.back().frame), shown(heard));
        const runner::Ending& ending = run.told.ending;
        const QByteArray stop_line = last_stop_line(run.journal());
        qInfo("Stop %lld ms after the press; the journal: %s; said: %s", ms_between(pressed, heard.back().at),
              stop_line.constData(), ending.said.c_str());
        QVERIFY(ending.stop_sent);
        QVERIFY(!ending.stop_answered);
        const std::string hex = serial_link::hex_bytes(came);
        QCOMPARE(QString::fromStdString(ending.said),
                 QString::fromStdString("program: stopped in step 1; Stop was sent; the reply was not Stop's (" + hex
                                        + "): make sure the machine has stopped"));
        QVERIFY2(stop_line.endsWith(",A0 00 00 E2 71," + QByteArray::fromStdString(hex) + ",ok"), stop_line.constData());
    }

    // A set-point or Start whose reply could not be its answer ends the run
    // with Stop, naming the step and what came.
    void a_set_point_or_start_without_its_answer_ends_with_stop_data()
    {
        QTest::addColumn<Bytes>("frame");
        QTest::addColumn<Bytes>("came");
        QTest::addColumn<QString>("said");
        QTest::newRow("speed, a wrong checksum")
            << speed(6) << Bytes{0xA0, 0x02, 0x06, 0x00, 0x00}
            << "step 1 (warm-up): speed 6: the reply was not its answer (A0 02 06 00 00); Stop sent";
        QTest::newRow("Start, a reading's reply")
            << start << Bytes{0xC2, 0x05, 0x01, 0x07, 0xCF, 0x6D}
            << "step 1 (warm-up): start: the reply was not its answer (C2 05 01 07 CF 6D); Stop sent";
    }
    void a_set_point_or_start_without_its_answer_ends_with_stop()
    {
        QFETCH(Bytes, frame);
        QFETCH(Bytes, came);
        QFETCH(QString, said);
        PtyPeer peer;
        peer.reply_instead = [&](const Bytes& heard) -> std::optional<Bytes> {
            return heard == frame ? std::optional(came) : std::nullopt;
        };
        auto served = peer.serve({}, 5000ms);
        Run run(two_steps, 0ms, peer.slave_path());
        QCOMPARE(run.wait_for_end(), 1);
        const std::vector<Heard> heard = served.get();
        QCOMPARE(commands_of(heard).back(), stop);
        QVERIFY2(find_frame(heard, frame, heard.begin()) + 1 == heard.end() - 1, shown(heard));
        QCOMPARE(run.told.ending.outcome, runner::Outcome::no_reply);
        QCOMPARE(QString::fromStdString(run.told.ending.said), said);
    }

    // A signal whose handler runs just after the runner took the interrupt,
    // before it read what asked for it, still ends the run with Stop at once.
    void a_signal_just_after_the_interrupt_was_taken_is_not_lost()
    {
        PtyPeer peer;
        auto served = peer.serve({}, 5000ms);
        Run run("8 speed 6 angle 10\n", 0ms, peer.slave_path());
        QVERIFY(heard_last(peer, 4));
        signal_at_seam.store(true);  // raised at the runner's next look at its queue
        const int status = run.wait_for_end();
        const std::vector<Heard> heard = served.get();
        QVERIFY2(!signal_at_seam.load(), "the seam was never reached");
        qInfo("Stop %lld ms after Start's frame; exit %d", ms_between(heard[3].at, heard.back().at), status);
        QVERIFY2(status == 143, qPrintable(run.told.all_said() + shown(heard)));
        QCOMPARE(run.told.ending.outcome, runner::Outcome::signalled);
        QVERIFY2(is_stop(heard.back().frame) && ms_between(heard[3].at, heard.back().at) < 5000, shown(heard));
    }

    // Pause with 1.0 s and 2.5 s left in step 1, Resume 3 s later: step 1
    // goes on for the time it had left from Resume's Start, and step 2
    // comes on that schedule, not late.
    void resume_goes_on_for_the_time_the_step_had_left_data()
    {
        QTest::addColumn<int>("left_ms");
        QTest::newRow("1.0 s left") << 1000;
        QTest::newRow("2.5 s left") << 2500;
    }
    void resume_goes_on_for_the_time_the_step_had_left()
    {
        QFETCH(int, left_ms);
        PtyPeer peer;
        auto served = peer.serve({}, 6000ms, 4000ms);
        Run run(two_steps, 5000ms, peer.slave_path());
        QVERIFY(heard_last(peer, 2));
        const Clock::time_point first_frame = Clock::now();
        std::this_thread::sleep_until(first_frame + std::chrono::milliseconds(5000 - left_ms));
        run.controls.press(Press::pause);
        AWAIT(peer.stops_heard.load() == 1, 3000);
        sleep_ms(3000);
        run.controls.press(Press::resume);
        const int status = run.wait_for_end();
        const std::vector<Heard> heard = served.get();
        QVERIFY2(status == 0, qPrintable(run.told.all_said() + shown(heard)));
        QCOMPARE(run.told.ending.outcome, runner::Outcome::finished);
        const auto step_1 = find_frame(heard, angle(10), heard.begin());
        const auto paused = find_frame(heard, stop, step_1);
        const auto started = find_frame(heard, start, paused);
        const auto step_2 = find_frame(heard, angle(25), started);
        QVERIFY2(step_2 != heard.end(), shown(heard));
        const long long had_left = 5000 - ms_between(step_1->at, paused->at);
        // The step climbs from Start's frame for what it had left; Start's own
        // exchange (0.1 s + 1 s) ends first where less was left.
        const long long after_start = ms_between(started->at, step_2->at);
        qInfo("%lld ms left at Pause; step 2 %lld ms after Resume's Start", had_left, after_start);
        QVERIFY2(after_start >= had_left - 50 && after_start <= std::max(had_left, 1100LL) + 300, shown(heard));
    }

    // Resume with less than a second left in the last step (Pause 46 ms
    // before its end) is the program's end: no frame but Stop follows.
    void resume_near_the_last_steps_end_ends_as_finished()
    {
        PtyPeer peer;
        auto served = peer.serve({}, 5000ms, 3000ms);
        Run run("5 speed 6 angle 10\n", 5000ms, peer.slave_path());
        QVERIFY(heard_last(peer, 2));
        std::this_thread::sleep_until(Clock::now() + 4954ms);
        run.controls.press(Press::pause);
        AWAIT(peer.stops_heard.load() == 1, 3000);
        sleep_ms(1000);
        run.controls.press(Press::resume);
        QVERIFY2(run.wait_for_end() == 0, qPrintable(run.told.all_said()));
        QCOMPARE(commands_of(served.get()), (std::vector<Bytes>{remote, angle(10), speed(6), start, stop, stop}));
        QCOMPARE(run.told.ending.outcome, runner::Outcome::finished);
        QCOMPARE(run.told.ending.said, std::string());
        QCOMPARE(run.told.ending.seconds_climbed, 5L);
    }

    // Time climbed is rounded to the nearest second, and a Stop pressed in
    // a pause leaves the pause out: 2.7 s climbed, then 3 s paused, is 3 s.
    void time_climbed_is_rounded_and_leaves_out_a_pause_ended_by_stop()
    {
        PtyPeer peer;
        auto served = peer.serve({}, 5000ms, 4000ms);
        Run run("30 speed 6 angle 10\n", 0ms, peer.slave_path());
        QVERIFY(heard_last(peer, 2));
        std::this_thread::sleep_until(Clock::now() + 2700ms);
        run.controls.press(Press::pause);
        AWAIT(peer.stops_heard.load() == 1, 3000);
        sleep_ms(3000);
        run.controls.press(Press::stop);
        QVERIFY2(run.wait_for_end() == 0, qPrintable(run.told.all_said()));
        const std::vector<Heard> heard = served.get();
        const auto first = find_frame(heard, angle(10), heard.begin());
        const auto paused = find_frame(heard, stop, first);
        const long long climbed_ms = ms_between(first->at, paused->at);
        QVERIFY2(climbed_ms >= 2550 && climbed_ms <= 2950, shown(heard));
        QCOMPARE(run.told.ending.seconds_climbed, 3L);
    }

    // The runner's state is one value, told at every transition: a run
    // with a pause goes through each state in order, with its own data.
    void the_state_is_told_at_every_transition()
    {
        PtyPeer peer;
        auto served = peer.serve({}, 5000ms, 4000ms);
        Run run("6 speed 6 angle 10\n5 speed 8 angle 20\n", 60000ms, peer.slave_path());
        QVERIFY(heard_last(peer, 2));
        std::this_thread::sleep_until(Clock::now() + 4000ms);
        run.controls.press(Press::pause);
        AWAIT(peer.stops_heard.load() == 1, 3000);
        sleep_ms(1200);  // past Stop's read
        run.controls.press(Press::resume);
        QVERIFY2(run.wait_for_end() == 0, qPrintable(run.told.all_said()));
        served.get();
        std::vector<std::string> states;
        for (const auto& [at, state] : run.told.states) {
            qInfo("%6lld ms  %s", ms_between(run.began, at), state.c_str());
            states.push_back(state);
        }
        QCOMPARE(states, (std::vector<std::string>{
                             "setting up: Remote answered no",
                             "setting up: Remote answered yes",
                             "in step 1",
                             "paused in step 1, Stop due",
                             "paused in step 1, Stop sent",
                             "setting up: Remote answered yes, resuming in step 1",
                             "in step 1",
                             "in step 2, its set-points due",
                             "stopping: finished",
                             "ended: finished, Stop answered yes",
                         }));
    }

    // The end is told as Stop goes out, never before it: by the time the
    // observer hears of it Stop is on the line, and it hears once, before
    // the end, for the outcome the end then reports.
    void stopping_is_told_once_stop_is_on_the_line_data()
    {
        QTest::addColumn<QString>("end");
        QTest::addColumn<runner::Outcome>("outcome");
        QTest::newRow("Stop pressed") << "stop" << runner::Outcome::stopped;
        QTest::newRow("SIGTERM") << "signal" << runner::Outcome::signalled;
        QTest::newRow("the program's end") << "finish" << runner::Outcome::finished;
    }
    void stopping_is_told_once_stop_is_on_the_line()
    {
        QFETCH(QString, end);
        QFETCH(runner::Outcome, outcome);
        PtyPeer peer;
        auto served = peer.serve({}, 5000ms);
        Run run("5 speed 6 angle 10 climb\n", 0ms, peer.slave_path());
        {
            const std::lock_guard lock(run.told.mutex);
            // Told before Stop went out, the runner would wait here in vain.
            run.told.stop_on_the_line = [&peer] {
                const Clock::time_point until = Clock::now() + 2000ms;
                while (peer.stops_heard.load() == 0 && Clock::now() < until)
                    std::this_thread::sleep_for(1ms);
                return peer.stops_heard.load() > 0;
            };
        }
        QVERIFY(heard_last(peer, 4));  // Remote, angle, speed, Start
        if (end == QLatin1String("stop")) {
            run.controls.press(Press::stop);
        } else if (end == QLatin1String("signal")) {
            signal_came.store(15);
            serial_link::interrupt_waits();
        }
        run.wait_for_end();
        served.get();
        const std::lock_guard lock(run.told.mutex);
        const std::string word = runner::outcome_word(outcome);
        QCOMPARE(run.told.ends, (std::vector<std::string>{"stopping: " + word, "ended: " + word}));
        QCOMPARE(run.told.stop_was_on_the_line, std::vector<bool>{true});
    }

    // A suspend or a process held past a step's due time: found late, the
    // program ends with Stop at once, before any sample.
    void a_step_found_late_after_a_suspend_ends_with_stop()
    {
        PtyPeer peer;
        auto served = peer.serve({}, 5000ms);
        Run run(two_steps, 2000ms, peer.slave_path());
        QVERIFY(heard_last(peer, 4));
        runner::advance_machine_clock(8s);
        const Clock::time_point suspended = Clock::now();
        QVERIFY2(run.wait_for_end() == 1, qPrintable(run.told.all_said()));
        const std::vector<Heard> heard = served.get();
        QCOMPARE(commands_of(heard), (std::vector<Bytes>{remote, angle(10), speed(6), start, stop}));
        QVERIFY2(heard.size() == 5, shown(heard));  // no reading
        QVERIFY2(ms_between(suspended, heard.back().at) < 1200, shown(heard));
        QCOMPARE(run.told.ending.outcome, runner::Outcome::late);
    }

    // A device unplugged while the run waits 60 s for its next sample is seen
    // within a second; Stop, a close or a signal while it is reopened still
    // sends Stop once it is back, and the journal notes the connect.
    void a_lost_device_is_seen_at_once_and_gets_stop_when_back_data()
    {
        QTest::addColumn<QString>("meanwhile");
        QTest::newRow("nothing") << "";
        QTest::newRow("Stop") << "stop";
        QTest::newRow("a close") << "close";
        QTest::newRow("a signal") << "signal";
    }
    void a_lost_device_is_seen_at_once_and_gets_stop_when_back()
    {
        QFETCH(QString, meanwhile);
        QTemporaryDir dir;
        const QString link = dir.filePath("tovrane");
        auto first = std::make_unique<PtyPeer>();
        QVERIFY(QFile::link(first->slave_path(), link));
        // Quiet once Start is answered, the peer's own poll is over before the
        // hang-up, which then closes the line at once.
        auto before = first->serve({}, 1500ms);
        Run run("2:00 speed 6 angle 10\n", 60000ms, link);
        QVERIFY(heard_last(*first, 4));
        before.get();
        const Clock::time_point unplugged = Clock::now();
        first->hang_up();
        AWAIT(run.told.lost.load(), 3000);
        const long long noticed_ms = ms_between(unplugged, Clock::now());
        qInfo("the loss was seen %lld ms after the hang-up", noticed_ms);
        QVERIFY2(noticed_ms < 1000, qPrintable(QString::number(noticed_ms) + " ms: " + run.told.all_said()));
        sleep_ms(300);
        if (meanwhile == "stop")
            run.controls.press(Press::stop);
        else if (meanwhile == "close")
            run.controls.press(Press::close);
        else if (meanwhile == "signal") {
            signal_came.store(15);
            serial_link::interrupt_waits();
        }
        sleep_ms(700);
        PtyPeer second;
        QFile::remove(link);
        QVERIFY(QFile::link(second.slave_path(), link));
        auto after = second.serve({}, 4000ms);
        QVERIFY2(run.wait_for_end() == 1, qPrintable(run.told.all_said()));
        const std::vector<Heard> heard = after.get();
        QVERIFY2(heard.size() == 1 && is_stop(heard.front().frame), shown(heard));
        QCOMPARE(run.told.ending.outcome, runner::Outcome::lost);
        QVERIFY(run.told.ending.stop_sent && run.told.ending.stop_answered);
        const QByteArray journal = run.journal();
        QVERIFY2(journal.indexOf(",connect,") > journal.indexOf(",lost,") && journal.contains(",lost,"),
                 journal.constData());
    }

    // A close is its own end: Stop, and the outcome says the window was closed.
    void a_close_ends_the_run_with_stop()
    {
        PtyPeer peer;
        auto served = peer.serve({}, 5000ms);
        Run run(two_steps, 0ms, peer.slave_path());
        QVERIFY(heard_last(peer, 4));
        sleep_ms(300);
        run.controls.press(Press::close);
        QVERIFY2(run.wait_for_end() == 0, qPrintable(run.told.all_said()));
        const std::vector<Heard> heard = served.get();
        QVERIFY(is_stop(heard.back().frame));
        QCOMPARE(run.told.ending.outcome, runner::Outcome::closed);
        QCOMPARE(QString(runner::outcome_word(run.told.ending.outcome)), QString("closed"));
        QVERIFY2(run.told.ending.said == "program: the window was closed in step 1 (warm-up); Stop sent",
                 run.told.ending.said.c_str());
    }

    // Time climbed is the time the steps ran: a step cut by Next step counts
    // only the time it ran, a pause not at all; each step run has its times.
    void time_climbed_leaves_out_pauses_and_skipped_time()
    {
        PtyPeer peer;
        auto served = peer.serve({}, 5000ms, 3000ms);
        Run run("10 speed 6 angle 10\n5 speed 8 angle 20\n", 0ms, peer.slave_path());
        QVERIFY(heard_last(peer, 4));
        sleep_ms(2000);
        run.controls.press(Press::pause);
        AWAIT(peer.stops_heard.load() == 1, 3000);
        sleep_ms(2000);
        run.controls.press(Press::resume);
        QVERIFY(heard_last(peer, peer.frames_heard.load() + 3));
        sleep_ms(1000);
        run.controls.press(Press::next_step);
        QVERIFY2(run.wait_for_end() == 0, qPrintable(run.told.all_said()));
        const std::vector<Heard> heard = served.get();
        const runner::Ending& ending = run.told.ending;
        // At the line: from step 1's first frame to the last Stop, less the
        // time from Pause's Stop to Resume's Start, while the machine stood still.
        const auto first = find_frame(heard, angle(10), heard.begin());
        const auto paused = find_frame(heard, stop, first);
        const auto resumed = find_frame(heard, start, paused);
        QVERIFY2(first != heard.end() && resumed != heard.end(), shown(heard));
        const long long climbed_ms = ms_between(first->at, heard.back().at) - ms_between(paused->at, resumed->at);
        QVERIFY2(std::abs(ending.seconds_climbed * 1000 - climbed_ms) <= 700,
                 qPrintable(QString("%1 s told, %2 ms at the line\n").arg(ending.seconds_climbed).arg(climbed_ms)
                            + shown(heard)));
        QCOMPARE(ending.steps.size(), std::size_t{2});
        QCOMPARE(ending.pauses.size(), std::size_t{1});
        const long long step_2_ms = ending.steps[1].ended_ms - ending.steps[1].started_ms;
        QVERIFY2(step_2_ms >= 4800 && step_2_ms <= 5600, qPrintable(QString::number(step_2_ms)));
        QVERIFY(ending.pauses[0].ended_ms - ending.pauses[0].started_ms >= 1900);
        QCOMPARE(ending.steps[1].planned_seconds, 5L);
        QCOMPARE(ending.steps[1].angle, 20);
    }
    // What was pressed for a run and not taken is forgotten with it: no
    // press of the last run acts on the next.
    void clearing_the_controls_forgets_every_press()
    {
        runner::Controls controls;
        for (Press press : {Press::pause, Press::next_step, Press::harder, Press::harder, Press::easier})
            controls.press(press);
        controls.clear();
        serial_link::resume_waits();
        QVERIFY(!controls.take());
        QCOMPARE(controls.take_intensity(), 0);
    }
};

// The self-pipe under its two races: no byte is left behind without its
// flag, so a later wait sleeps its whole time instead of spinning.
class SelfPipeTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { serial_link::enable_interrupts(); }

    // Each round races one interrupt against resume_waits(); when the race
    // leaves no interrupt standing, a wait right after it must sleep.
    void interrupt_against_resume_leaves_no_stray_byte()
    {
        race_and_look([] { serial_link::interrupt_waits(); },
                      [] { serial_link::resume_waits(); },
                      [] {
                          if (!serial_link::waits_interrupted())
                              return false;
                          serial_link::resume_waits();
                          return true;
                      },
                      [] {
                          serial_link::sleep_until(Clock::now() + probe_wait);
                          return false;
                      });
    }

    // Each round races one nudge against the wait that takes it.
    void nudge_against_the_sleep_that_takes_it_leaves_no_stray_byte()
    {
        race_and_look([] { serial_link::nudge(); },
                      [] { serial_link::sleep_until_nudged(Clock::now()); },
                      [] { return false; },
                      [] { return serial_link::sleep_until_nudged(Clock::now() + probe_wait); });
    }

    // A nudge taken by one wait is gone for the next.
    void a_second_wait_after_a_nudge_sleeps()
    {
        serial_link::nudge();
        QVERIFY(serial_link::sleep_until_nudged(Clock::now() + 1s));
        expect_a_quiet_wait([] { return serial_link::sleep_until_nudged(Clock::now() + 200ms); });
    }

private:
    static constexpr auto probe_wait = 3ms;

    // How often this thread has gone to sleep of its own accord: a wait
    // that spins on a byte with no flag behind it never does.
    static long sleeps_so_far()
    {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_nvcsw;
    }

    // Round after round, `wake` on a second thread races one `take` here,
    // started a little later each round. Unless `left_standing` finds (and clears)
    // a wake that is still owed, `probe` waits, and must go to sleep at least
    // once: a byte with no flag behind it would make it spin its whole time.
    // A probe that returns true took a wake that came late, and is tried again.
    template <typename Wake, typename Take, typename Standing, typename Probe>
    void race_and_look(Wake wake, Take take, Standing left_standing, Probe probe)
    {
        constexpr int rounds = 1500;
        std::atomic<int> round{0};
        std::atomic<int> woken{0};
        std::atomic<int> spun{0};  // the skew's loop, kept by the compiler
        std::thread waker([&] {
            for (int r = 1; r <= rounds; ++r) {
                while (round.load() < r)
                    std::this_thread::yield();
                wake();
                woken.store(r);
            }
        });
        int spinning_round = 0;
        for (int r = 1; r <= rounds; ++r) {
            round.store(r);
            for (int skew = 0; skew < r % 64; ++skew)
                spun.store(skew, std::memory_order_relaxed);
            take();
            while (woken.load() < r)
                std::this_thread::yield();
            if (left_standing() || spinning_round != 0)
                continue;
            long slept = 0;
            do {
                const long before = sleeps_so_far();
                const bool took_a_late_wake = probe();
                slept = sleeps_so_far() - before;
                if (!took_a_late_wake)
                    break;
            } while (true);
            if (slept == 0)
                spinning_round = r;
        }
        waker.join();
        serial_link::resume_waits();
        QVERIFY2(spinning_round == 0,
                 qPrintable(QString("round %1: a 3 ms wait never slept").arg(spinning_round)));
        expect_a_quiet_wait([] { return serial_link::sleep_until_nudged(Clock::now() + 200ms); });
    }

    template <typename Wait>
    void expect_a_quiet_wait(Wait wait)
    {
        const Clock::time_point since = Clock::now();
        const double cpu_before = cpu_seconds();
        const bool nudged = wait();
        const double cpu = cpu_seconds() - cpu_before;
        QVERIFY(!nudged);
        QVERIFY(ms_between(since, Clock::now()) >= 190);
        QVERIFY2(cpu < 0.05, qPrintable(QString("%1 s of CPU in a 0.2 s wait").arg(cpu)));
    }
};

// The window's port thread around the runner: what it reports once a run is over.
class PortWorkerTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("XDG_DATA_HOME", QFile::encodeName(data_.filePath("data")));
    }

    // A run ended by a device that never came back leaves the port closed,
    // and the window hears so: Start is not offered on a port that is gone.
    void after_a_lost_device_run_the_port_is_reported_closed()
    {
        QTemporaryDir dir;
        const QString link = dir.filePath("tovrane");
        auto peer = std::make_unique<PtyPeer>();
        QVERIFY(QFile::link(peer->slave_path(), link));
        auto served = peer->serve({}, 1500ms);
        Worker worker;
        worker.open(link);
        AWAIT(worker.open_reports == 1, 5000);
        QVERIFY(worker.port_open);
        worker.run("2:00 speed 6 angle 10\n", 60000ms);
        QVERIFY(heard_last(*peer, 4));
        served.get();
        peer->hang_up();
        QFile::remove(link);
        AWAIT(worker.ended, 20000);
        QCOMPARE(worker.ending.outcome, runner::Outcome::lost);
        QVERIFY2(!worker.port_open, qPrintable(worker.last_port_said));
        QCOMPARE(worker.summary.run.ended_said, QString("the device was lost; Stop could not be sent"));
    }

    // The run's journal closes with the run: a loss after it is no part of it.
    // The summary's ending and time climbed are the runner's.
    void the_journal_closes_with_the_run_data()
    {
        QTest::addColumn<Press>("ending");
        QTest::addColumn<QString>("ended");
        QTest::newRow("Stop") << Press::stop << "stopped by Stop; Stop answered";
        QTest::newRow("a close") << Press::close << "the window was closed; Stop answered";
    }
    void the_journal_closes_with_the_run()
    {
        QFETCH(Press, ending);
        QFETCH(QString, ended);
        auto peer = std::make_unique<PtyPeer>();
        auto served = peer->serve({}, 5000ms, 300ms);
        Worker worker;
        worker.open(peer->slave_path());
        AWAIT(worker.open_reports == 1, 5000);
        worker.run("2:00 speed 6 angle 10\n", 60000ms);
        QVERIFY(heard_last(*peer, 4));
        sleep_ms(1500);
        worker.controls.press(ending);
        AWAIT(worker.ended, 5000);
        served.get();
        peer->hang_up();
        AWAIT(worker.open_reports == 2, 5000);  // the loss between runs
        QCOMPARE(worker.summary.run.ended_said, ended);
        QCOMPARE(worker.summary.run.seconds_climbed, worker.ending.seconds_climbed);
        QVERIFY(worker.summary.run.seconds_climbed >= 2 && worker.summary.run.seconds_climbed <= 5);
        QFile journal(QDir(worker.folder).filePath("journal.csv"));
        QVERIFY(journal.open(QIODevice::ReadOnly));
        const QByteArray kept = journal.readAll();
        QVERIFY2(!kept.contains(",lost,") && kept.contains(",stop,"), kept.constData());
    }

    // A Stop answered with a wrong checksum is kept as not answered: the
    // summary says so, and the window is told the runner's line.
    void the_summary_keeps_a_stop_without_its_answer()
    {
        auto peer = std::make_unique<PtyPeer>();
        peer->reply_instead = [](const Bytes& frame) -> std::optional<Bytes> {
            return is_stop(frame) ? std::optional(Bytes{0xA0, 0x00, 0x00, 0x00, 0x00}) : std::nullopt;
        };
        auto served = peer->serve({}, 5000ms, 300ms);
        Worker worker;
        worker.open(peer->slave_path());
        AWAIT(worker.open_reports == 1, 5000);
        worker.run("2:00 speed 6 angle 10\n", 60000ms);
        QVERIFY(heard_last(*peer, 4));
        worker.controls.press(Press::stop);
        AWAIT(worker.ended, 5000);
        served.get();
        qInfo("the summary: %s", qPrintable(worker.summary.run.ended_said));
        QCOMPARE(worker.summary.run.ended_said, QString("stopped by Stop; Stop not answered"));
        QVERIFY(!worker.summary.run.stop_answered);
    }

    // The kept summary's time climbed is what the journal shows the steps
    // ran: a pause left out, and a step cut by Next step counted only as it ran.
    void the_kept_summary_leaves_out_a_pause_and_skipped_time()
    {
        auto peer = std::make_unique<PtyPeer>();
        auto served = peer->serve({}, 5000ms, 3000ms);
        Worker worker;
        worker.open(peer->slave_path());
        AWAIT(worker.open_reports == 1, 5000);
        worker.run("10 speed 6 angle 10\n5 speed 8 angle 20\n", 0ms);
        QVERIFY(heard_last(*peer, 4));
        sleep_ms(2000);
        worker.controls.press(Press::pause);
        AWAIT(peer->stops_heard.load() == 1, 3000);
        sleep_ms(2000);
        worker.controls.press(Press::resume);
        QVERIFY(heard_last(*peer, peer->frames_heard.load() + 3));
        sleep_ms(1000);
        worker.controls.press(Press::next_step);
        AWAIT(worker.ended, 15000);
        served.get();
        const std::optional<history::Run> kept = history::read_run_folder(worker.folder);
        QVERIFY(kept);
        // From step 1's line to the last Stop, less Pause's Stop to Resume's Start.
        QFile journal(QDir(worker.folder).filePath("journal.csv"));
        QVERIFY(journal.open(QIODevice::ReadOnly | QIODevice::Text));
        std::optional<QDateTime> first, paused, resumed, stopped;
        for (const QByteArray& line : journal.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split(',');
            if (fields.size() < 4)
                continue;
            const QDateTime at = QDateTime::fromString(QString::fromLatin1(fields[0]), Qt::ISODateWithMs);
            if (!first && fields[2].startsWith("step 1"))
                first = at;
            else if (first && fields[2] == "stop") {
                if (!paused)
                    paused = at;
                stopped = at;
            } else if (paused && !resumed && fields[2] == "start")
                resumed = at;
        }
        QVERIFY(first && paused && resumed && stopped && *stopped != *paused);
        const double journal_s = (first->msecsTo(*stopped) - paused->msecsTo(*resumed)) / 1000.0;
        QVERIFY2(std::abs(kept->seconds_climbed - journal_s) <= 1.0,
                 qPrintable(QString("%1 s kept, %2 s in the journal").arg(kept->seconds_climbed).arg(journal_s)));
        QCOMPARE(kept->steps_done, 2);
        QCOMPARE(kept->outcome, QString("finished"));
        QCOMPARE(int(kept->step_runs.size()), 2);
    }

private:
    // A PortWorker on a thread of its own, reporting to the test's thread.
    struct Worker {
        Worker()
        {
            worker = new workout_window::PortWorker(controls, signal_that_came);
            QObject::connect(worker, &workout_window::PortWorker::port_reported, &receiver,
                             [this](bool open, const QString& said) {
                                 port_open = open;
                                 last_port_said = said;
                                 ++open_reports;
                             });
            QObject::connect(worker, &workout_window::PortWorker::run_began, &receiver,
                             [this](const QString& run_folder) { folder = run_folder; });
            QObject::connect(worker, &workout_window::PortWorker::run_ended, &receiver,
                             [this](const runner::Ending& got, const workout_window::Summary& kept) {
                                 ending = got;
                                 summary = kept;
                                 ended = true;
                             });
            worker->moveToThread(&thread);
            thread.start();
        }
        ~Worker()
        {
            worker->post([w = worker] { w->close(); });
            thread.quit();
            thread.wait();
            delete worker;
        }
        void open(const QString& port)
        {
            worker->post([w = worker, port] { w->open(port); });
        }
        void run(const std::string& text, std::chrono::milliseconds interval)
        {
            const workout_window::RunRequest request{workout::parse_program(text, "test.program"), "test.program",
                                                     QString::fromStdString(text), interval};
            worker->post([w = worker, request] { w->run(request); });
        }

        QObject receiver;
        runner::Controls controls;
        QThread thread;
        workout_window::PortWorker* worker = nullptr;
        bool port_open = false;
        int open_reports = 0;
        QString last_port_said;
        QString folder;
        bool ended = false;
        runner::Ending ending;
        workout_window::Summary summary;
    };

    QTemporaryDir data_;
};

// Each case named on the command line runs in the class that has it; none named, all run.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    RunnerTest runs;
    SelfPipeTest pipe;
    PortWorkerTest worker;
    const QByteArray named = argc > 1 ? QByteArray(argv[1]).split(':').first() + "()" : QByteArray();
    int status = 0;
    for (QObject* cases : {static_cast<QObject*>(&runs), static_cast<QObject*>(&pipe), static_cast<QObject*>(&worker)})
        if (named.isEmpty() || cases->metaObject()->indexOfMethod(named.constData()) >= 0)
            status |= QTest::qExec(cases, argc, argv);
    return status;
}

#include "runner_test.moc"
