#pragma once

// Progress over the history's runs, all of it for one climber or everyone:
// distance and time climbed per week or month over a range of days (the
// last 12 weeks at first, this week's bar labelled); for one program, every
// run's distance and steps done in the order they ran, the best marked; and
// a run of that program beside the last run of it by the same climber
// before it. The sums are history::progress()'s; the bars are plot's.

#include "history/run.hpp"
#include "workout_window/history_model.hpp"
#include "plot/chart.hpp"

#include <QUuid>
#include <QWidget>

#include <vector>

class QComboBox;
class QDateEdit;
class QLabel;

namespace workout_window {

// One bar chart, painted by plot::paint_bars.
class BarChart : public QWidget {
public:
    BarChart(QWidget* parent, const char* name, const QString& accessible);
    void show_bars(plot::Bars bars);
    const plot::Bars& bars() const { return bars_; }
    QSize sizeHint() const override { return {480, 180}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    plot::Bars bars_;
};

// "distance +12.0 m, steps +1, time climbed +0:00:30, ended finished (was stopped)".
QString what_changed(const history::Run& run, const history::Run& before);

// The last run of the same program by the same climber started before `run`; null when none.
const history::Run* last_run_before(const std::vector<history::Run>& runs, const history::Run& run);

class ProgressView : public QWidget {
    Q_OBJECT
public:
    explicit ProgressView(QWidget* parent = nullptr);

    void show_runs(SharedRuns runs, const QStringList& climbers);
    // The run compared with the last one of its program by its climber,
    // where it is of the program and the climber chosen here.
    void show_chosen(const history::Run* run);

private:
    bool of_climber_chosen(const history::Run& run) const;
    void draw_periods();
    void draw_program();
    void draw_comparison();

    SharedRuns runs_ = std::make_shared<const std::vector<history::Run>>();
    QUuid chosen_id_;
    QComboBox* climber_;
    QComboBox* by_;
    QDateEdit* since_;
    QDateEdit* until_;
    QComboBox* program_;
    BarChart* distance_;
    BarChart* time_;
    BarChart* program_distance_;
    BarChart* program_steps_;
    QLabel* compared_;
};

}  // namespace workout_window
