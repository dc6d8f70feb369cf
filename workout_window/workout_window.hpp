#pragma once

// The window of tovrane-workout, for the trainer and the climber beside the
// machine: the plan of a program, its run on time with the climb drawn over
// it, large values for the step and the clocks, and media-player controls:
// Start, Pause/Resume, Stop (also Esc), Next step, Harder, Easier. The port
// is on a worker thread; this window's thread never waits on it. Every end
// of a run sends Stop, or says in red that it could not.

#include "port_field/port_field.hpp"
#include "runner/controls.hpp"
#include "workout/program.hpp"
#include "workout_window/cues.hpp"
#include "workout_window/port_worker.hpp"

#include <QFileSystemWatcher>
#include <QMainWindow>
#include <QRect>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QAction;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace wall_tile {
class WallTile;
struct Wall;
}  // namespace wall_tile

namespace workout_window {

class PlanChart;
class TrainingHistory;

class WorkoutWindow : public QMainWindow {
public:
    WorkoutWindow(std::chrono::steady_clock::duration interval,
                  port_field::PortLister list_ports = serial_link::list_ports);
    ~WorkoutWindow() override;

    // Reads the program and shows its plan, or its faults.
    void load(const QString& path);
    void set_port(const QString& name);
    void connect_port();
    // A signal came: a run under way ends with Stop (through the link's
    // waits), then the event loop ends with `status`; at once when none is.
    void end_with(int status);

    bool running() const { return running_; }
    bool port_open() const { return open_; }
    TrainingHistory& training() { return *training_; }
    // The sound the cues are played with: a test's own.
    void set_cue_sound(std::unique_ptr<CueSound> sound) { cues_.set_sound(std::move(sound)); }
    // F11: the run's tile alone, filling the screen, to be read from the wall;
    // the status and the failures stay under it.
    void show_wall_view(bool on);
    bool wall_view() const { return wall_view_; }

    // How a run stands, as the big state value shows it.
    enum class State { no_program, faults, ready, running, paused, stopped, closed, finished, lost, failed };

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* build_values();
    QWidget* build_controls();
    void build_menu();
    // View > Sound cues as the audio devices stand: off, and saying so, without one.
    void show_sound_cues_entry();
    void open_program();
    void show_in_plot(const QString& folder);
    void show_title();
    void start();
    void press(runner::Press press);
    void update_controls();
    void show_program_values();
    void set_value(QLabel* label, const QString& text);
    void set_status(const QString& text, bool alarm = false);
    void set_state(State state);
    void show_targets();
    void show_reading_age();
    void add_failure(const QString& line);
    void history_said(const QString& line, bool failed);
    void scale_values() { scale_values(size()); }
    void scale_values(QSize window);
    bool read_program_file();
    void file_changed();
    // What the wall view's tile shows: the run as the window has it.
    wall_tile::Wall wall() const;
    void show_wall();

    // The worker's reports, queued to this window's thread.
    void port_reported(bool open, const QString& said);
    void run_began(const QString& folder);
    void step_began(std::size_t step, const workout::Program& program, const runner::Progress& progress);
    void sampled(const runner::Sample& sample);
    void progress(const runner::Progress& progress);
    void plan_changed(const workout::Program& program);
    void said(const QString& line);
    void run_ended(const runner::Ending& ending, const Summary& summary);

    std::chrono::steady_clock::duration interval_;
    runner::Controls controls_;
    QThread thread_;
    PortWorker* worker_;
    TrainingHistory* training_;

    std::optional<workout::Program> program_;  // a program without faults
    workout::Program shown_;                   // its values as the run has them
    QString program_path_;
    QString program_text_;
    QString run_folder_;
    QFileSystemWatcher watcher_;

    bool open_ = false;
    bool running_ = false;
    bool paused_ = false;
    bool device_lost_ = false;  // during a run: the device is being opened again
    bool close_when_ended_ = false;
    std::optional<int> exit_status_;
    bool changed_during_run_ = false;
    bool wall_view_ = false;
    struct WindowPlace {
        Qt::WindowStates state;
        QRect geometry;  // the normal one, where the window was maximised
    } before_wall_view_;
    std::size_t step_ = 0;
    State state_ = State::no_program;
    QString connecting_to_;
    std::optional<std::int64_t> stop_pressed_ms_;
    std::optional<std::int64_t> reading_ms_;  // when the last speed and length were read
    QString last_speed_;
    QString last_length_;
    QTimer reading_age_;
    CueSchedule cues_;
    // The run's clocks, readings and end, for the wall view's tile.
    long step_left_s_ = 0;
    long program_left_s_ = 0;
    std::optional<double> speed_read_;
    std::optional<double> length_read_;
    double distance_m_ = 0;
    QString ended_state_;
    QString ended_outcome_;
    std::vector<std::pair<QWidget*, int>> scaled_;  // a value and its pixel size at 1000 x 760

    QWidget* port_row_ = nullptr;
    QWidget* values_ = nullptr;
    wall_tile::WallTile* wall_tile_ = nullptr;  // made at the first F11
    QWidget* controls_row_ = nullptr;
    QLineEdit* port_ = nullptr;
    QLabel* state_label_ = nullptr;
    QLabel* target_ = nullptr;
    QLabel* offset_label_ = nullptr;
    QListWidget* failures_ = nullptr;
    QAction* sound_cues_ = nullptr;
    QPushButton* connect_ = nullptr;
    PlanChart* plan_ = nullptr;
    QLabel* step_label_ = nullptr;
    QLabel* step_left_ = nullptr;
    QLabel* program_left_ = nullptr;
    QLabel* next_step_ = nullptr;
    QLabel* speed_ = nullptr;
    QLabel* length_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* summary_ = nullptr;
    QListWidget* errors_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* pause_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* next_ = nullptr;
    QPushButton* harder_ = nullptr;
    QPushButton* easier_ = nullptr;
    QAction* open_action_ = nullptr;
};

}  // namespace workout_window
