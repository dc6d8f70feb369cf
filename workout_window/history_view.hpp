#pragma once

// The runs of the history in a sortable table, newest first, filtered by
// climber, program and a range of days. Enter or a double-click asks for a
// run to be shown (open_run); the run chosen is the one File > Export writes.
// Its focus is the table's.

#include "history/run.hpp"
#include "workout_window/history_model.hpp"

#include <QWidget>

#include <vector>

class QComboBox;
class QDateEdit;
class QLabel;
class QTableView;

namespace workout_window {

class RunFilter;
class RunTable;

class HistoryView : public QWidget {
    Q_OBJECT
public:
    explicit HistoryView(QWidget* parent = nullptr);

    // `note`, when not empty, says why the list is not the whole history.
    void show_runs(SharedRuns runs, const QStringList& climbers, const QString& note);
    // The run chosen, else the newest listed; null when none is listed.
    const history::Run* chosen() const;
    const std::vector<history::Run>& runs() const;

signals:
    void open_run(const QString& folder);
    void chosen_changed();

private:
    void filter();

    RunTable* table_;
    RunFilter* filter_;
    QComboBox* climber_;
    QComboBox* program_;
    QDateEdit* since_;
    QDateEdit* until_;
    QLabel* note_;
    QTableView* view_;
};

}  // namespace workout_window
