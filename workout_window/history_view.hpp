#pragma once

// The runs of the history in a sortable table, newest first, filtered by
// climber, program and a range of days, read a page at a time as the table
// scrolls. Enter or a double-click asks for a run to be shown (open_run); the
// run chosen is the one File > Export writes. Its focus is the table's.

#include "history/run.hpp"

#include <QStringList>
#include <QWidget>

class QComboBox;
class QDateEdit;
class QLabel;
class QTableView;

namespace workout_window {

class HistoryReader;
class RunTable;

class HistoryView : public QWidget {
    Q_OBJECT
public:
    explicit HistoryView(QWidget* parent = nullptr);

    // Where the runs are read from, from the next reread() on.
    void read_from(HistoryReader* reader);
    // The first page read again: a run was kept, or the server came back.
    void reread();
    // The names the filters offer.
    void show_known(const QStringList& climbers, const QStringList& programs);
    // The run chosen, else the newest listed; null when none is listed.
    const history::Run* chosen() const;

signals:
    void open_run(const QString& folder);
    void chosen_changed();

private:
    void filter();
    void first_page_read(const QString& note);

    RunTable* table_;
    QComboBox* climber_;
    QComboBox* program_;
    QDateEdit* since_;
    QDateEdit* until_;
    QLabel* note_;
    QTableView* view_;
};

}  // namespace workout_window
