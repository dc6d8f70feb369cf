// A disk that stops answering in the middle of a run (a frozen file system,
// a dying SD card): the line keeps its time, and what the disk did is said,
// as it happens and in the summary once that can be written. Against a
// pseudo-terminal peer, with the run's files on a disk stand-in.

#include "link/background_writer.hpp"
#include "protocol/protocol.hpp"
#include "runner/controls.hpp"
#include "support/disk_stand_in.hpp"
#include "support/pty_peer.hpp"
#include "workout/program.hpp"
#include "workout_window/port_worker.hpp"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <chrono>
#include <future>
#include <mutex>

using namespace std::chrono_literals;

namespace {

int no_signal()
{
    return 0;
}

// Lines said, from whichever thread said them.
struct Said {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(const std::string& line)
    {
        const std::lock_guard lock(mutex);
        lines.push_back(line);
    }
    bool has(const std::string& part)
    {
        const std::lock_guard lock(mutex);
        for (const std::string& line : lines)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }
};

}  // namespace

class StalledDiskTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("XDG_DATA_HOME", QFile::encodeName(data_.filePath("data")));
    }

    void cleanup()
    {
        disk_stand_in::thaw();
    }

    // The disk stalls as the run begins and stays stalled to its end: step
    // 2 and the end's Stop go out on time, the stall is said while it lasts,
    // and once the disk is back the summary holds it.
    void a_stalled_disk_delays_no_frame_and_is_said()
    {
        PtyPeer peer;
        auto served = peer.serve();
        runner::Controls controls;
        // Ended however the test ends: thawed first, so the worker's writer can end.
        struct OnItsThread {
            explicit OnItsThread(workout_window::PortWorker* made) : worker(made) {}
            QThread thread;
            workout_window::PortWorker* worker;
            ~OnItsThread()
            {
                disk_stand_in::thaw();
                worker->post([w = worker] { w->close(); });
                thread.quit();
                thread.wait();
                delete worker;
            }
        } on_its_thread(new workout_window::PortWorker(controls, no_signal));
        QThread& thread = on_its_thread.thread;
        workout_window::PortWorker* worker = on_its_thread.worker;
        QObject receiver;
        bool opened = false, began = false, ended = false;
        QStringList said_on_status;
        runner::Ending ending;
        workout_window::Summary summary;
        using workout_window::PortWorker;
        connect(worker, &PortWorker::port_reported, &receiver, [&](bool open, const QString&) { opened = open; });
        connect(worker, &PortWorker::run_began, &receiver, [&](const QString&) {
            disk_stand_in::stall();
            began = true;
        });
        connect(worker, &PortWorker::line_said, &receiver, [&](const QString& line) { said_on_status << line; });
        connect(worker, &PortWorker::run_ended, &receiver,
                [&](const runner::Ending& got, const workout_window::Summary& kept) {
                    ending = got;
                    summary = kept;
                    ended = true;
                });
        worker->moveToThread(&thread);
        thread.start();
        worker->post([worker, port = peer.slave_path()] { worker->open(port); });
        QTRY_VERIFY_WITH_TIMEOUT(opened, 5000);
        const std::string program = "5 speed 6 angle 10\n5 speed 8 angle 12\n";
        const workout_window::RunRequest request{workout::parse_program(program, "test.program"), "test.program",
                                                 QString::fromStdString(program), 1000ms};
        worker->post([worker, request] { worker->run(request); });
        QTRY_VERIFY_WITH_TIMEOUT(began, 5000);

        // The program's end, with the disk still stalled.
        QTRY_VERIFY2_WITH_TIMEOUT(peer.stops_heard >= 1, qPrintable(said_on_status.join("\n")), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(said_on_status.filter("the disk has taken nothing for").size() == 1, 5000);
        QVERIFY2(!ended, "the summary was written on a stalled disk");
        disk_stand_in::thaw();
        QTRY_VERIFY_WITH_TIMEOUT(ended, 10000);
        const std::vector<PtyPeer::Heard> heard = served.get();

        QCOMPARE(ending.outcome, runner::Outcome::finished);
        const std::vector<std::uint8_t> step_2 = bytes_of(protocol::speed_frame(8));
        std::optional<std::chrono::steady_clock::time_point> first, second;
        for (const PtyPeer::Heard& h : heard) {
            if (!first && h.frame == bytes_of(protocol::speed_frame(6)))
                first = h.at;
            if (!second && h.frame == step_2)
                second = h.at;
        }
        QVERIFY(first && second);
        const auto apart = std::chrono::duration_cast<std::chrono::milliseconds>(*second - *first);
        QVERIFY2(apart < 5500ms, qPrintable(QString("step 2 came %1 ms after step 1").arg(apart.count())));
        const QString failures = summary.run.failures.join('\n');
        QVERIFY2(failures.contains("the disk has taken nothing for") && failures.contains("the disk answered again after"),
                 qPrintable(failures));
        QVERIFY2(summary.not_kept.isEmpty(), qPrintable(summary.not_kept));
    }

    // A queue that is full drops what comes, never waits for room, and
    // says the count once the disk takes work again.
    void a_full_queue_drops_and_says_how_much()
    {
        Said said;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        {
            serial_link::BackgroundWriter writer("the test's file", [&](const std::string& line) { said.add(line); }, 2);
            QVERIFY(writer.post([released] { released.wait(); }));
            // Room for two more, three if the held one has left the queue.
            int taken = 0;
            while (writer.post([] {}))
                QVERIFY(++taken <= 3);
            QCOMPARE(writer.dropped(), std::size_t{1});
            QVERIFY(!said.has("dropped"));
            release.set_value();
            QVERIFY(writer.wait_until_written(5000ms));
            QVERIFY2(said.has("1 writes were dropped while the disk did not answer"), "the drop was not said");
        }
    }

private:
    QTemporaryDir data_;
};

QTEST_GUILESS_MAIN(StalledDiskTest)
#include "stalled_disk_test.moc"
