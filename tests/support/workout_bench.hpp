#pragma once

// A tovrane-workout window offscreen in the test's process, with a data
// folder and a settings folder of its own, its program file and a
// pseudo-terminal peer playing the controller.

#include "support/files.hpp"
#include "support/pty_peer.hpp"
#include "history/location.hpp"
#include "workout_window/run_folder.hpp"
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

class WorkoutBench {
public:
    using Clock = std::chrono::steady_clock;

    explicit WorkoutBench(const QByteArray& program, double interval_seconds = 0)
    {
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir_.filePath("data")));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.filePath("config"));
        program_ = dir_.filePath("climb.program");
        write_file(program_, program);
        window = make_window(interval_seconds);
        window->load(program_);
    }

    // Another window on the same data and settings, as the next session opens it.
    std::unique_ptr<workout_window::WorkoutWindow> make_window(double interval_seconds = 0) const
    {
        auto made = std::make_unique<workout_window::WorkoutWindow>(
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval_seconds)),
            [] { return std::vector<serial_link::PortDescription>{}; });
        made->show();
        return made;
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
    QString program_path() const { return program_; }
    QString in_dir(const QString& name) const { return dir_.filePath(name); }

    static bool wait_for(const std::function<bool()>& done, int timeout_ms)
    {
        return QTest::qWaitFor(done, timeout_ms);
    }
    bool connect_to(const QString& port)
    {
        window->set_port(port);
        window->connect_port();
        return wait_for([this] { return window->port_open(); }, 5000);
    }
    bool connect() { return connect_to(peer.slave_path()); }
    Clock::time_point click(const char* name)
    {
        const Clock::time_point at = Clock::now();
        find<QPushButton>(name)->click();
        return at;
    }
    Clock::time_point start() { return click("start"); }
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

private:
    QTemporaryDir dir_;
    QString program_;
};
