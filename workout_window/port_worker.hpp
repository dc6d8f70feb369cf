#pragma once

// The serial port of tovrane-workout, on a thread of its own: it opens the
// port and runs programs there, blocking as the link does, so that the
// window's thread never waits on the port. Everything it has to tell comes
// back to the window's thread as a queued call of one of Reports' functions.

#include "runner/controls.hpp"
#include "runner/program_runner.hpp"
#include "workout/program.hpp"
#include "workout_window/run_folder.hpp"

#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace workout_window {

// What the window hears, each called on the window's thread.
struct Reports {
    std::function<void(bool open, const QString& said)> port;  // opened, failed to open, or lost
    std::function<void(const QString& folder)> run_began;
    std::function<void(std::size_t step, const workout::Program& program, const runner::Progress& progress)> step_began;
    std::function<void(const runner::Sample& sample)> sampled;
    std::function<void(const runner::Progress& progress)> progress;
    std::function<void(const workout::Program& program)> plan_changed;
    std::function<void(const QString& line)> said;
    std::function<void(const runner::Ending& ending, const Summary& summary)> run_ended;
};

struct RunRequest {
    workout::Program program;
    QString program_path;
    QString program_text;
    std::chrono::steady_clock::duration interval;
    QString climber = QStringLiteral("unnamed");
};

class PortWorker : public QObject, private runner::Observer {
public:
    // `receiver` lives on the window's thread: the reports run there.
    PortWorker(QObject& receiver, Reports reports, runner::Controls& controls, int (*ending_signal)());

    // Each of these runs on the worker's thread; call them through post().
    void open(const QString& name);
    void close();
    void run(const RunRequest& request);

    // Runs `work` on the worker's thread, after what was posted before it.
    void post(std::function<void()> work);

private:
    void report(std::function<void()> call);
    void step_began(std::size_t k, const workout::Program& program, const runner::Progress& progress) override;
    void sampled(const runner::Sample& sample) override;
    void progress(const runner::Progress& progress) override;
    void plan_changed(const workout::Program& program) override;
    void said(const std::string& line) override;
    void ended(const runner::Ending& ending) override;
    void watch_for_loss_between_runs();

    QObject& receiver_;
    Reports reports_;
    runner::Controls& controls_;
    int (*ending_signal_)();
    QSerialPort ser_;
    QString port_;
    std::FILE* record_ = nullptr;
    bool record_failed_ = false;
    QStringList failures_;  // said during the run, for its summary
    workout::Program plan_;  // as Harder and Easier left it
    runner::Ending ending_;
};

}  // namespace workout_window
