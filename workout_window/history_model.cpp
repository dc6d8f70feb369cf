#include "workout_window/history_model.hpp"

#include "workout/program.hpp"
#include "workout_window/history_reader.hpp"

#include <optional>

namespace workout_window {

namespace {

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

history::RunOrder order_of(RunColumn column)
{
    switch (column) {
    case RunColumn::climber:
        return history::RunOrder::climber;
    case RunColumn::program:
        return history::RunOrder::program;
    case RunColumn::time_climbed:
        return history::RunOrder::seconds_climbed;
    case RunColumn::distance:
        return history::RunOrder::metres_climbed;
    case RunColumn::steps:
        return history::RunOrder::steps_done;
    case RunColumn::ended:
        return history::RunOrder::outcome;
    case RunColumn::desk:
        return history::RunOrder::desk;
    case RunColumn::date:
    case RunColumn::count:
        break;
    }
    return history::RunOrder::started;
}

}  // namespace

QString clock_text(long seconds)
{
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600)
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

void RunTable::read_from(HistoryReader* reader)
{
    reader_ = reader;
}

void RunTable::set_filter(const history::Filter& filter)
{
    const history::Filter& was = page_.filter;
    if (filter.climber == was.climber && filter.program == was.program && filter.since == was.since
        && filter.until == was.until)
        return;
    page_.filter = filter;
    reread();
}

void RunTable::reread()
{
    read_page(true);
}

void RunTable::sort(int column, Qt::SortOrder order)
{
    const history::RunOrder by = order_of(static_cast<RunColumn>(column));
    const bool descending = order == Qt::DescendingOrder;
    if (by == page_.order && descending == page_.descending)
        return;
    page_.order = by;
    page_.descending = descending;
    reread();
}

bool RunTable::canFetchMore(const QModelIndex& parent) const
{
    return !parent.isValid() && more_;
}

void RunTable::fetchMore(const QModelIndex& parent)
{
    if (!parent.isValid() && more_ && !reading_)
        read_page(false);
}

void RunTable::read_page(bool first)
{
    if (!reader_)
        return;
    if (first)
        ++query_;
    reading_ = true;
    history::Page page = page_;
    page.rows = page_rows;
    std::optional<history::Run> after;
    if (!first && !runs_.empty())
        after = runs_.back();
    reader_->ask(
        this,
        [page, after](history::Database& database) { return database.page_of_runs(page, after ? &*after : nullptr); },
        [this, query = query_, first](std::vector<history::Run> runs, const QString& note) {
            if (query != query_)
                return;
            reading_ = false;
            more_ = runs.size() == std::size_t{page_rows};
            if (first) {
                beginResetModel();
                runs_ = std::move(runs);
                endResetModel();
                emit first_page_read(note);
            } else if (!runs.empty()) {
                beginInsertRows({}, rowCount(), rowCount() + static_cast<int>(runs.size()) - 1);
                runs_.insert(runs_.end(), std::make_move_iterator(runs.begin()), std::make_move_iterator(runs.end()));
                endInsertRows();
            }
        });
}

const history::Run* RunTable::run_at(int row) const
{
    return row >= 0 && row < rowCount() ? &runs_[static_cast<std::size_t>(row)] : nullptr;
}

int RunTable::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(runs_.size());
}

int RunTable::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(RunColumn::count);
}

QVariant RunTable::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    const history::Run& run = runs_[static_cast<std::size_t>(index.row())];
    const auto column = static_cast<RunColumn>(index.column());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return text_of(run, column);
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

}  // namespace workout_window
