#include "workout_window/history_view.hpp"

#include "workout_window/history_model.hpp"

#include <QComboBox>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>

namespace workout_window {

namespace {

// The earliest day a date field offers stands for "no bound".
const QDate no_bound(2000, 1, 1);

QDateEdit* make_day_field(QWidget* parent, const char* name, const QString& accessible)
{
    auto* field = new QDateEdit(parent);
    field->setObjectName(QLatin1String(name));
    field->setAccessibleName(accessible);
    field->setCalendarPopup(true);
    field->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    field->setMinimumDate(no_bound);
    field->setSpecialValueText(QStringLiteral("any day"));
    field->setDate(no_bound);
    return field;
}

QDate bound_of(const QDateEdit* field)
{
    return field->date() == no_bound ? QDate() : field->date();
}

// Refills a choice of names, keeping the one chosen where it is still there.
void fill_choice(QComboBox* choice, const QString& all, const QStringList& names)
{
    const QString chosen = choice->currentIndex() > 0 ? choice->currentText() : QString();
    const QSignalBlocker quiet(choice);
    choice->clear();
    choice->addItem(all);
    choice->addItems(names);
    choice->setCurrentIndex(std::max(0, choice->findText(chosen)));
}

}  // namespace

HistoryView::HistoryView(QWidget* parent)
    : QWidget(parent), table_(new RunTable(this))
{
    auto* layout = new QVBoxLayout(this);
    auto* filters = new QHBoxLayout;
    climber_ = new QComboBox(this);
    climber_->setObjectName(QStringLiteral("history_climber"));
    climber_->setAccessibleName(QStringLiteral("Climber shown"));
    program_ = new QComboBox(this);
    program_->setObjectName(QStringLiteral("history_program"));
    program_->setAccessibleName(QStringLiteral("Program shown"));
    since_ = make_day_field(this, "history_since", QStringLiteral("From"));
    until_ = make_day_field(this, "history_until", QStringLiteral("To"));
    fill_choice(climber_, QStringLiteral("Everyone"), {});
    fill_choice(program_, QStringLiteral("Every program"), {});
    for (auto [text, field] : {std::pair<QString, QWidget*>{QStringLiteral("&Climber:"), climber_},
                               {QStringLiteral("&Program:"), program_},
                               {QStringLiteral("&From:"), since_},
                               {QStringLiteral("&To:"), until_}}) {
        auto* label = new QLabel(text, this);
        label->setBuddy(field);
        filters->addWidget(label);
        filters->addWidget(field, field == program_ ? 2 : 1);
    }
    layout->addLayout(filters);

    note_ = new QLabel(this);
    note_->setObjectName(QStringLiteral("history_note"));
    note_->setAccessibleName(QStringLiteral("History note"));
    note_->setWordWrap(true);
    note_->setStyleSheet(QStringLiteral("color: #b00000"));
    note_->hide();
    layout->addWidget(note_);

    view_ = new QTableView(this);
    view_->setObjectName(QStringLiteral("history"));
    view_->setAccessibleName(QStringLiteral("History"));
    view_->setModel(table_);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setSortingEnabled(true);
    view_->sortByColumn(static_cast<int>(RunColumn::date), Qt::DescendingOrder);
    view_->verticalHeader()->hide();
    // Every date has the width of one: sized once, as measuring each row
    // would cost; the program's name takes the room to spare.
    QHeaderView* columns = view_->horizontalHeader();
    const QFontMetrics metrics = view_->fontMetrics();
    const int margins = 2 * metrics.averageCharWidth() + 2 * columns->style()->pixelMetric(QStyle::PM_HeaderMargin);
    columns->resizeSection(static_cast<int>(RunColumn::date),
                           metrics.horizontalAdvance(QStringLiteral("8888-88-88 88:88")) + margins);
    columns->setSectionResizeMode(static_cast<int>(RunColumn::program), QHeaderView::Stretch);
    // Rows of one height need no measuring: each page lists at once.
    view_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view_->verticalHeader()->setDefaultSectionSize(view_->fontMetrics().height() + 6);
    layout->addWidget(view_, 1);
    setFocusProxy(view_);
    layout->addWidget(new QLabel(QStringLiteral("Enter or a double-click shows a run in tovrane-plot."), this));

    connect(view_, &QTableView::activated, this, [this](const QModelIndex& index) {
        emit open_run(index.data(RunTable::folder_role).toString());
    });
    connect(view_->selectionModel(), &QItemSelectionModel::currentRowChanged, this, &HistoryView::chosen_changed);
    connect(table_, &RunTable::first_page_read, this, &HistoryView::first_page_read);
    for (QComboBox* choice : {climber_, program_})
        connect(choice, &QComboBox::currentIndexChanged, this, &HistoryView::filter);
    for (QDateEdit* day : {since_, until_})
        connect(day, &QDateEdit::dateChanged, this, &HistoryView::filter);
}

void HistoryView::read_from(HistoryReader* reader)
{
    table_->read_from(reader);
}

void HistoryView::reread()
{
    table_->reread();
}

void HistoryView::show_known(const QStringList& climbers, const QStringList& programs)
{
    fill_choice(climber_, QStringLiteral("Everyone"), climbers);
    fill_choice(program_, QStringLiteral("Every program"), programs);
    filter();
}

void HistoryView::filter()
{
    table_->set_filter({climber_->currentIndex() > 0 ? climber_->currentText() : QString(),
                        program_->currentIndex() > 0 ? program_->currentText() : QString(), bound_of(since_),
                        bound_of(until_)});
}

void HistoryView::first_page_read(const QString& note)
{
    note_->setText(note);
    note_->setAccessibleDescription(note);
    note_->setVisible(!note.isEmpty());
    if (!view_->currentIndex().isValid() && table_->rowCount() > 0)
        view_->setCurrentIndex(table_->index(0, 0));
    emit chosen_changed();
}

const history::Run* HistoryView::chosen() const
{
    const QModelIndex index = view_->currentIndex();
    return table_->run_at(index.isValid() ? index.row() : 0);
}

}  // namespace workout_window
