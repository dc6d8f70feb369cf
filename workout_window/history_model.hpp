#pragma once

// The runs of the history as a table for a view: date, climber, program,
// time climbed, distance, steps done of all, how it ended, desk. Each cell
// also holds its value for sorting (sort_role): a time as its moment, a
// distance as its number, so sorting by a column sorts by what it says.
// RunFilter keeps the rows of one climber, one program and a range of days.

#include "history/run.hpp"

#include <QAbstractTableModel>
#include <QDate>
#include <QSortFilterProxyModel>

#include <memory>
#include <vector>

namespace workout_window {

// The runs read, shared by the History table and Progress: at 100,000 runs
// each copy would cost some 100 MB.
using SharedRuns = std::shared_ptr<const std::vector<history::Run>>;

enum class RunColumn { date, climber, program, time_climbed, distance, steps, ended, desk, count };

class RunTable : public QAbstractTableModel {
public:
    static constexpr int sort_role = Qt::UserRole;
    static constexpr int folder_role = Qt::UserRole + 1;

    using QAbstractTableModel::QAbstractTableModel;

    void set_runs(SharedRuns runs);
    const std::vector<history::Run>& runs() const { return *runs_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    SharedRuns runs_ = std::make_shared<const std::vector<history::Run>>();
};

class RunFilter : public QSortFilterProxyModel {
public:
    explicit RunFilter(QObject* parent = nullptr);

    // Empty: everyone, every program; an invalid day: no bound.
    void set_filter(const QString& climber, const QString& program, const QDate& since, const QDate& until);

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override;

private:
    QString climber_, program_;
    QDate since_, until_;
};

// "0:12:05".
QString clock_text(long seconds);

}  // namespace workout_window
