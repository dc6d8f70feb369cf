#pragma once

// A tovrane-workout window offscreen in the test's process, with a data
// folder and a settings folder of its own, its program file and a
// pseudo-terminal peer playing the controller.

#include "support/files.hpp"
#include "support/pty_peer.hpp"
#include "history/location.hpp"
#include "workout_window/workout_window.hpp"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <functional>
#include <memory>

inline bool wait_for(const std::function<bool()>& done, int timeout_ms)
{
    return QTest::qWaitFor(done, timeout_ms);
}

class WorkoutBench {
    // Made first and removed last: the window keeps its files in it to its end.
    QTemporaryDir dir_;

public:
    using Clock = std::chrono::steady_clock;

    // The window with `program` loaded, taking a sample every `interval_seconds`.
    explicit WorkoutBench(const QByteArray& program, double interval_seconds = 0) : WorkoutBench(interval_seconds)
    {
        write_file(program_path(), program);
        open_window();
        window->load(program_path());
    }

    // Another window on the same data and settings, as the next session opens it.
    std::unique_ptr<workout_window::WorkoutWindow> make_window() const
    {
        auto made = std::make_unique<workout_window::WorkoutWindow>(
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval_seconds_)),
            [] { return std::vector<serial_link::PortDescription>{}; });
        made->show();
        return made;
    }
    // This window closed and the next session's in its place.
    void open_window()
    {
        window.reset();
        window = make_window();
    }

    template <class T = QLabel>
    T* find(const char* name) const
    {
        T* found = window->findChild<T*>(QString::fromLatin1(name));
        if (!found)
            qFatal("no control named %s", name);
        return found;
    }
    QString text(const char* name) const { return find(name)->text(); }
    QString status() const { return text("status"); }
    QString program_path() const { return in_dir(QStringLiteral("climb.program")); }
    QString in_dir(const QString& name) const { return dir_.filePath(name); }

    bool connect_to(const QString& port)
    {
        window->set_port(port);
        window->connect_port();
        return wait_for([this] { return window->port_open(); }, 5000);
    }
    bool connect() { return connect_to(peer.slave_path()); }

    // The button pressed; the time of the press.
    Clock::time_point click(const char* name)
    {
        const Clock::time_point at = Clock::now();
        find<QPushButton>(name)->click();
        return at;
    }
    Clock::time_point start() { return click("start"); }
    // The run has ended, and Start can begin the next one.
    bool wait_for_end(int timeout_ms = 30000)
    {
        return wait_for([this] { return !window->running() && find<QPushButton>("start")->isEnabled(); }, timeout_ms);
    }

    // The one run's folder, once it is there.
    QDir run_folder() const
    {
        const QDir runs(history::runs_folder());
        const QStringList found = runs.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        return found.size() == 1 ? QDir(runs.filePath(found.first())) : QDir();
    }

    PtyPeer peer;
    std::unique_ptr<workout_window::WorkoutWindow> window;

protected:
    // The folders alone, for a bench that puts something in them before it
    // opens the window.
    explicit WorkoutBench(double interval_seconds) : interval_seconds_(interval_seconds)
    {
        qputenv("XDG_DATA_HOME", QFile::encodeName(in_dir(QStringLiteral("data"))));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(in_dir(QStringLiteral("config"))));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, in_dir(QStringLiteral("config")));
    }

private:
    double interval_seconds_;
};
