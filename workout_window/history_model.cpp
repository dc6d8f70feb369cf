#include "workout_window/history_model.hpp"

#include "workout/program.hpp"

namespace workout_window {

namespace {

const history::Run& run_at(const std::vector<history::Run>& runs, int row)
{
    return runs[static_cast<std::size_t>(row)];
}

QVariant text_of(const history::Run& run, RunColumn column)
{
    switch (column) {
    case RunColumn::date:
        return run.started.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    case RunColumn::climber:
        return run.climber;
    case RunColumn::program:
        return run.program;
    case RunColumn::time_climbed:
        return clock_text(run.seconds_climbed);
    case RunColumn::distance:
        return QString::fromStdString(workout::distance_text(run.metres_climbed)) + QStringLiteral(" m");
    case RunColumn::steps:
        return QStringLiteral("%1 of %2").arg(run.steps_done).arg(run.steps);
    case RunColumn::ended:
        return run.outcome;
    case RunColumn::desk:
        return run.desk;
    case RunColumn::count:
        break;
    }
    return {};
}

QVariant sort_value_of(const history::Run& run, RunColumn column)
{
    switch (column) {
    case RunColumn::date:
        return run.started.toMSecsSinceEpoch();
    case RunColumn::time_climbed:
        return static_cast<qlonglong>(run.seconds_climbed);
    case RunColumn::distance:
        return run.metres_climbed;
    case RunColumn::steps:
        return run.steps_done;
    default:
        return text_of(run, column);
    }
}

}  // namespace

QString clock_text(long seconds)
{
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600)
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

void RunTable::set_runs(SharedRuns runs)
{
    beginResetModel();
    runs_ = std::move(runs);
    endResetModel();
}

int RunTable::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(runs_->size());
}

int RunTable::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(RunColumn::count);
}

QVariant RunTable::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    const history::Run& run = run_at(*runs_, index.row());
    const auto column = static_cast<RunColumn>(index.column());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return text_of(run, column);
    case sort_role:
        return sort_value_of(run, column);
    case folder_role:
        return run.folder;
    case Qt::TextAlignmentRole:
        if (column == RunColumn::time_climbed || column == RunColumn::distance)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    default:
        return {};
    }
}

QVariant RunTable::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    static const QStringList names{QStringLiteral("Date"),     QStringLiteral("Climber"),
                                   QStringLiteral("Program"),  QStringLiteral("Time climbed"),
                                   QStringLiteral("Distance"), QStringLiteral("Steps"),
                                   QStringLiteral("Ended"),    QStringLiteral("Desk")};
    return names.value(section);
}

RunFilter::RunFilter(QObject* parent) : QSortFilterProxyModel(parent)
{
    setSortRole(RunTable::sort_role);
}

void RunFilter::set_filter(const QString& climber, const QString& program, const QDate& since, const QDate& until)
{
    climber_ = climber;
    program_ = program;
    since_ = since;
    until_ = until;
    invalidateRowsFilter();
}

bool RunFilter::filterAcceptsRow(int row, const QModelIndex& parent) const
{
    if (parent.isValid())
        return false;
    const auto& runs = static_cast<const RunTable*>(sourceModel())->runs();
    const history::Run& run = run_at(runs, row);
    if (!climber_.isEmpty() && run.climber != climber_)
        return false;
    if (!program_.isEmpty() && run.program != program_)
        return false;
    const QDate day = run.started.date();
    if (since_.isValid() && day < since_)
        return false;
    return !until_.isValid() || day <= until_;
}

}  // namespace workout_window
