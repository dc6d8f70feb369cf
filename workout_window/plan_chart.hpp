#pragma once

// The plan of a workout program drawn with tovrane-plot's chart, so that a run
// looks the same here and there: the steps as labelled bands across time, the
// speed set-point as a step line, the time axis counting from the program's
// start. During a run the measured speed and length are drawn over it from
// the run's record as it grows, with a line at the present moment.

#include "plot/chart.hpp"
#include "runner/program_runner.hpp"
#include "workout/program.hpp"

#include <QWidget>

#include <cstdint>
#include <optional>
#include <vector>

namespace workout_window {

// The bands and set-points of `program`, step k starting at starts_ms[k]
// where given, the steps after the last given one following on from
// `next_due_ms` as planned; Stop at the program's end.
plot::JournalEvents plan_events(const workout::Program& program, const std::vector<std::int64_t>& starts_ms,
                                std::int64_t next_due_ms);

// The same for a run that ended at `ended_ms` after `steps_done` steps, the
// last of them due to end at `next_due_ms`: Stop at `ended_ms` (where it
// was sent); the steps that never ran where they would have run, from the
// last one's end on as planned, each labelled "(not run)", with no set-point.
plot::JournalEvents ended_events(const workout::Program& program, const std::vector<std::int64_t>& starts_ms,
                                 std::size_t steps_done, std::int64_t ended_ms, std::int64_t next_due_ms,
                                 bool stop_sent);

// What a screen reader says of the plan: "3 steps, 0:06:00: 2:00 speed 4 angle 0 easy start; ...".
QString plan_description(const workout::Program& program);

inline const QString not_run = QStringLiteral(" (not run)");

class PlanChart : public QWidget {
public:
    explicit PlanChart(QWidget* parent);

    // A program as planned, before it runs: the axis counts from 0:00.
    void show_plan(const workout::Program& program);
    // A program that cannot run: the plan area says where its faults are listed.
    void show_faults(std::size_t faults);
    // A run begins: its record is read as it grows.
    void begin_run(const QString& record_path);
    void step_began(std::size_t step, const workout::Program& program, const runner::Progress& progress);
    void progress(const runner::Progress& progress);
    void plan_changed(const workout::Program& program);
    void read_record();
    void end_run(std::int64_t ended_ms, std::size_t steps_done, bool stop_sent);

    const plot::Chart& chart() const { return chart_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Where the runner says the schedule stands.
    void follow(const runner::Progress& progress);
    void rebuild();

    workout::Program program_;
    plot::Chart chart_;
    QString record_path_;
    std::vector<std::int64_t> starts_ms_;  // of the steps begun in this run
    std::int64_t next_due_ms_ = 0;         // the current step's end as the schedule stands
    std::int64_t program_end_ms_ = 0;      // and the program's
    bool paused_ = false;
    std::optional<std::int64_t> now_ms_;   // during a run
    bool running_ = false;
    std::optional<std::int64_t> ended_ms_;  // a run's Stop, once it has ended
    std::size_t steps_done_ = 0;
    bool stop_sent_ = true;  // false: the run ended with the machine perhaps still climbing
    QString message_;                       // in place of a plan
};

}  // namespace workout_window
