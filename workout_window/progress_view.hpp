#pragma once

// Progress over the history's runs, all of it for one climber or everyone:
// distance and time climbed per week or month over a range of days (the
// last 12 weeks at first, this week's bar labelled); for one program, every
// run's distance and steps done in the order they ran, the best marked; and
// a run of that program beside the last run of it by the same climber
// before it. The sums are the database's (history::progress()), the
// program's runs its own query, both on the history's reader thread; the
// bars are plot's.

#include "history/run.hpp"
#include "plot/chart.hpp"

#include <QUuid>
#include <QWidget>

#include <vector>

class QComboBox;
class QDateEdit;
class QLabel;

namespace workout_window {

class HistoryReader;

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

    // Where the sums and the runs are read from, from the next show_known() on.
    void read_from(HistoryReader* reader);
    // The names offered, and everything read again.
    void show_known(const QStringList& climbers, const QStringList& programs);
    // The run compared with the last one of its program by its climber,
    // where it is of the program and the climber chosen here.
    void show_chosen(const history::Run* run);

private:
    void reread();
    QString climber_chosen() const;
    void read_periods();
    void read_program();
    void draw_program();
    void draw_comparison();

    HistoryReader* reader_ = nullptr;
    int periods_asked_ = 0;  // counts the reads: the answer to one asked before is dropped
    int program_asked_ = 0;
    // The runs of the program and the climber chosen, newest first.
    std::vector<history::Run> of_program_;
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
