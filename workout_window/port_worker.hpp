#pragma once

// The serial port of tovrane-workout, on a thread of its own: it opens the
// port and runs programs there, blocking as the link does, so that the
// window's thread never waits on the port. What it has to tell are its
// signals, emitted on the thread that made the worker (the window's), in the
// order they happened. Both ways go through queues of the project's own under
// a std::mutex: the reports to the window's thread, the window's work to the
// worker's, so that no argument crosses Qt's event queue, whose lock
// ThreadSanitizer cannot see in a Qt not built for it. The run's files (the
// record, the journal, the summary) are written by a writer of their own, so
// that a disk that stalls never holds a frame: run_ended comes from that
// writer, once the summary is on the disk or could not be written.

#include "history/live.hpp"
#include "history/reply_queue.hpp"
#include "link/background_writer.hpp"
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
#include <mutex>
#include <optional>

namespace workout_window {

struct RunRequest {
    workout::Program program;
    QString program_path;
    QString program_text;
    std::chrono::steady_clock::duration interval;
    QString climber = QStringLiteral("unnamed");
    // A gym's shared history: the run keeps its live row there, for the hall's board.
    std::optional<history::Location> live = std::nullopt;
};

class PortWorker : public QObject, private runner::Observer {
    Q_OBJECT
public:
    // Its reports come on the thread that makes it (the window's), which
    // also deletes it once its thread has ended.
    PortWorker(runner::Controls& controls, int (*ending_signal)());

    // Each of these runs on the worker's thread; call them through post().
    void open(const QString& name);
    void close();
    void run(const RunRequest& request);

    // Runs `work` on the worker's thread, after what was posted before it.
    void post(std::function<void()> work);

signals:
    void port_reported(bool open, const QString& said);  // opened, failed to open, or lost
    void run_began(const QString& folder);
    void step_reported(std::size_t step, const workout::Program& program, const runner::Progress& progress);
    void sample_taken(const runner::Sample& sample);
    void progress_reported(const runner::Progress& progress);
    void plan_reported(const workout::Program& program);  // as Harder or Easier left it
    void line_said(const QString& line);
    void run_ended(const runner::Ending& ending, const workout_window::Summary& summary);

private:
    void step_began(std::size_t k, const workout::Program& program, const runner::Progress& progress) override;
    void sampled(const runner::Sample& sample) override;
    void progress(const runner::Progress& progress) override;
    void plan_changed(const workout::Program& program) override;
    // Safe from the writer's thread as from the worker's.
    void said(const std::string& line) override;
    void ended(const runner::Ending& ending) override;
    void watch_for_loss_between_runs();

    // Emits `signal` on the maker's thread with copies of `args`: safe from
    // the writer's thread as from the worker's.
    template <typename... Params, typename... Args>
    void report(void (PortWorker::*signal)(Params...), Args&&... args)
    {
        to_maker_([this, signal, ... values = std::forward<Args>(args)] { (this->*signal)(values...); });
    }

    runner::Controls& controls_;
    int (*ending_signal_)();
    // Not a child: it stays on the maker's thread when the worker moves.
    std::unique_ptr<history::ReplyQueue> reports_;
    history::ReplyQueue::Poster to_maker_;
    QSerialPort ser_;
    history::ReplyQueue work_;  // the window's work, run on this thread: it moves with the worker
    QString port_;
    std::FILE* record_ = nullptr;  // written by the writer alone once the run began
    bool record_failed_ = false;    // the writer's
    std::mutex failures_mutex_;     // held only to add or copy a line
    QStringList failures_;          // said during the run, for its summary
    workout::Program plan_;  // as Harder and Easier left it
    runner::Ending ending_;
    std::unique_ptr<history::LivePublisher> live_;  // kept across runs: a run's end never waits on the server
    std::shared_ptr<serial_link::BackgroundWriter> writer_;  // last: it ends first, with what it holds
};

}  // namespace workout_window
