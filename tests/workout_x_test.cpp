// tovrane-workout as a process of its own, as a desktop starts it, under
// Xvfb (keys from outside and the focus of one window among several need a
// display), on a pseudo-terminal peer, pressed with the keyboard:
// - Start, then SIGTERM, SIGINT or SIGHUP a known time after the press.
//   Every time, a run that sent anything ends with Stop, and the window ends
//   with 128 + the signal.
// - Esc in History, which has the focus: Stop goes out, and History closes.

#include "protocol/protocol.hpp"
#include "support/files.hpp"
#include "support/own_folders.hpp"
#include "support/pty_peer.hpp"
#include "support/send_signal.hpp"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <csignal>
#include <thread>

using Heard = PtyPeer::Heard;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

bool is_reading(const Bytes& frame)
{
    return !frame.empty() && frame[0] == 0xC2;
}

// xdotool, as a person at the keyboard; its output, or why it failed.
QString xdotool(const QStringList& arguments, bool* ok = nullptr)
{
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), arguments);
    const bool ran = tool.waitForFinished(15000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    if (!ran)
        tool.kill();
    if (ok)
        *ok = ran;
    return QString::fromLocal8Bit(ran ? tool.readAllStandardOutput() : tool.readAllStandardError()).trimmed();
}

// Whether the process has `path` open: the window has connected.
bool has_open(qint64 pid, const QString& path)
{
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QFileInfo& fd : fds.entryInfoList(QDir::System | QDir::NoDotAndDotDot))
        if (fd.symLinkTarget() == path)
            return true;
    return false;
}

struct Try {
    int exit_status = -1;       // -1: not a normal exit
    bool ran = false;           // the run sent a frame: Start was taken up
    bool ended_with_stop = true;  // the last command heard is Stop (or none was)
    QString why;
    QString said;  // the window's standard error: a crash's own words
};

// tovrane-workout with a 20 s program, to connect to `port`.
void start_window(QProcess& window, const QTemporaryDir& dir, const QString& port)
{
    const QString program = dir.filePath(QStringLiteral("climb.program"));
    write_file(program, "20 speed 6 angle 10 long\n");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    window.setProcessEnvironment(with_own_folders(environment, dir.path()));
    window.start(QStringLiteral(TOVRANE_WORKOUT_PATH), {QStringLiteral("--port"), port, QStringLiteral("--connect"),
                                                        QStringLiteral("--interval"), QStringLiteral("0"), program});
}

// One window: connected, Start pressed, the signal `after` the press.
Try signal_after_start(int number, milliseconds after)
{
    Try result;
    QTemporaryDir dir;
    PtyPeer peer;
    auto served = peer.serve({}, milliseconds(3000));
    QProcess window;
    start_window(window, dir, peer.slave_path());
    const auto give_up = [&](const QString& why) {
        if (window.state() != QProcess::NotRunning) {
            window.kill();
            window.waitForFinished(5000);
        }
        for (const Heard& heard : served.get())
            result.ran = result.ran || !is_reading(heard.frame);
        result.why = why;
        return result;
    };
    if (!window.waitForStarted(5000))
        return give_up(QStringLiteral("did not start"));
    bool found = false;
    const QString id = xdotool({"search", "--sync", "--onlyvisible", "--pid", QString::number(window.processId())}, &found)
                           .split('\n').first();
    if (!found)
        return give_up(QStringLiteral("no window: ") + id);
    if (!QTest::qWaitFor([&] { return has_open(window.processId(), peer.slave_path()); }, 10000))
        return give_up(QStringLiteral("the port was not opened"));
    // The port's report crosses from the worker to the window's thread
    // before Start is enabled.
    QTest::qWait(300);
    xdotool({"windowfocus", "--sync", id});
    // The press is on the X server once xdotool has ended; the key is let go
    // after the window has.
    xdotool({"keydown", "--delay", "0", "ctrl+Return"});
    const Clock::time_point pressed = Clock::now();
    const auto let_go = qScopeGuard([] { xdotool({"keyup", "--delay", "0", "ctrl+Return"}); });
    std::this_thread::sleep_until(pressed + after);
    send_signal(window, number);
    if (!window.waitForFinished(3000))
        return give_up(QStringLiteral("still running 3 s after the signal"));
    result.exit_status = window.exitStatus() == QProcess::NormalExit ? window.exitCode() : -1;
    result.said = QString::fromLocal8Bit(window.readAllStandardError()).trimmed();
    std::vector<Bytes> commands;
    for (const Heard& heard : served.get())
        if (!is_reading(heard.frame))
            commands.push_back(heard.frame);
    result.ran = !commands.empty();
    result.ended_with_stop = commands.empty() || commands.back() == bytes_of(protocol::stop_frame);
    return result;
}

}  // namespace

class WorkoutXTest : public QObject {
    Q_OBJECT

private slots:
    void a_signal_just_after_start_stops_the_run_and_ends_the_window_data()
    {
        QTest::addColumn<int>("number");
        QTest::addColumn<int>("after_ms");
        for (const auto& [name, number] : {std::pair{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}})
            for (int after_ms : {0, 1, 3, 10})
                QTest::addRow("%s %d ms after Start", name, after_ms) << number << after_ms;
    }

    void a_signal_just_after_start_stops_the_run_and_ends_the_window()
    {
        QFETCH(int, number);
        QFETCH(int, after_ms);
        constexpr int tries = 4;
        int made = 0, runs = 0;
        QStringList failed;
        for (int i = 0; i < tries; ++i, ++made) {
            const Try result = signal_after_start(number, milliseconds(after_ms));
            runs += result.ran;
            if (!result.why.isEmpty())
                failed << QStringLiteral("try %1: %2").arg(i + 1).arg(result.why);
            else if (result.exit_status != 128 + number || !result.ended_with_stop)
                failed << QStringLiteral("try %1: exit %2, %3; the window said: %4").arg(i + 1).arg(result.exit_status)
                              .arg(result.ended_with_stop ? "Stop last" : "no Stop after the run's frames", result.said);
            if (!failed.isEmpty()) {
                ++made;
                break;  // one failed try shows it; the rest would only take time
            }
        }
        qInfo("%d of %d tries had begun a run when the signal came", runs, made);
        QVERIFY2(failed.isEmpty(), qPrintable(failed.join("; ")));
    }

    void escape_in_history_with_the_focus_stops_the_run()
    {
        QTemporaryDir dir;
        PtyPeer peer;
        auto served = peer.serve({}, milliseconds(5000));
        QProcess window;
        start_window(window, dir, peer.slave_path());
        const auto ended = qScopeGuard([&] {
            window.kill();
            window.waitForFinished(5000);
        });
        QVERIFY(window.waitForStarted(5000));
        bool found = false;
        const QString main = xdotool({"search", "--sync", "--onlyvisible", "--pid", QString::number(window.processId())},
                                     &found).split('\n').first();
        QVERIFY2(found, qPrintable(main));
        QVERIFY(QTest::qWaitFor([&] { return has_open(window.processId(), peer.slave_path()); }, 10000));
        xdotool({"windowfocus", "--sync", main});
        // Start is enabled once the port's report has reached the window's thread.
        QVERIFY(QTest::qWaitFor([&] {
            xdotool({"key", "ctrl+Return"});
            return QTest::qWaitFor([&] { return peer.frames_heard.load() > 0; }, 500);
        }, 10000));
        QVERIFY(QTest::qWaitFor([&] { return peer.frames_heard.load() >= 5; }, 5000));  // sampling
        xdotool({"key", "ctrl+h"});
        const QString history = xdotool({"search", "--sync", "--onlyvisible", "--name", "^History - Tovrane workout$"},
                                        &found).split('\n').first();
        QVERIFY2(found, qPrintable(history));
        xdotool({"windowfocus", "--sync", history});
        QCOMPARE(xdotool({"getwindowfocus"}), history);
        const Clock::time_point pressed = Clock::now();
        xdotool({"key", "Escape"});
        const std::vector<Heard> heard = served.get();
        QVERIFY(!heard.empty());
        QCOMPARE(heard.back().frame, bytes_of(protocol::stop_frame));
        QCOMPARE(peer.stops_heard.load(), std::size_t{1});
        const auto took = std::chrono::duration_cast<milliseconds>(heard.back().at - pressed).count();
        QVERIFY2(took <= 300, qPrintable(QString("Stop %1 ms after Esc").arg(took)));
        QVERIFY2(QTest::qWaitFor([&] {
                     bool visible = false;
                     xdotool({"search", "--onlyvisible", "--name", "^History - Tovrane workout$"}, &visible);
                     return !visible;
                 }, 3000),
                 "History is still open");
    }
};

QTEST_GUILESS_MAIN(WorkoutXTest)
#include "workout_x_test.moc"
