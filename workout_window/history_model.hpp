#pragma once

// The runs of the history as a table for a view: date, climber, program,
// time climbed, distance, steps done of all, how it ended, desk. The rows
// are read a page at a time, on the history's reader thread, as the view
// scrolls (canFetchMore/fetchMore): at 100,000 runs only what is seen is
// held. The filter (one climber, one program, a range of days) and the
// order (a column, by what it says: a time as its moment, a distance as its
// number; ties newest first) are the database's.

#include "history/database.hpp"
#include "history/run.hpp"

#include <QAbstractTableModel>

#include <vector>

namespace workout_window {

class HistoryReader;

enum class RunColumn { date, climber, program, time_climbed, distance, steps, ended, desk, count };

class RunTable : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int folder_role = Qt::UserRole + 1;
    static constexpr int page_rows = 200;

    using QAbstractTableModel::QAbstractTableModel;

    // Where the pages are read from, from the next reread() on.
    void read_from(HistoryReader* reader);
    // The first page read again, of a filter changed; the rows read so far
    // stay until it comes, so that the view does not flicker.
    void set_filter(const history::Filter& filter);
    void reread();

    // Null past the rows read.
    const history::Run* run_at(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    void sort(int column, Qt::SortOrder order) override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

signals:
    // The first page has come; `note` as HistoryReader says it.
    void first_page_read(const QString& note);

private:
    void read_page(bool first);

    HistoryReader* reader_ = nullptr;
    history::Page page_;
    std::vector<history::Run> runs_;
    bool more_ = false;     // the last page read was full
    bool reading_ = false;  // a page of the query asked last is on its way
    int query_ = 0;         // counts the queries: a page of one asked before is dropped
};

// "0:12:05".
QString clock_text(long seconds);

}  // namespace workout_window
