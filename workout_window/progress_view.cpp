/*
 * Shows climbing over time: bars of distance and time per week or month, bars for one program's
 * runs, and a line setting one run beside the one before it. A changed field leads to read_periods
 * or read_program, which ask the reader; the answer fills the charts only if no newer question was
 * asked since. The program's runs stay in of_program_, from which both its bars and the comparison
 * are drawn. Nothing is read until read_from has given a reader.
 */
#include "workout_window/progress_view.hpp"

#include "history/progress.hpp"
#include "workout/program.hpp"
#include "workout_window/history_model.hpp"
#include "workout_window/history_reader.hpp"

#include <QComboBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace workout_window {

namespace {

// Only the sign comes from value, so text has to be the magnitude: -2 with "2" gives "-2", and 0
// with "0" gives "±0".
QString signed_text(double value, const QString& text)
{
    return (value > 0 ? QStringLiteral("+") : value < 0 ? QStringLiteral("-") : QStringLiteral("±")) + text;
}

QDateEdit* make_day_field(QWidget* parent, const char* name, const QString& accessible, const QDate& day)
{
    auto* field = new QDateEdit(day, parent);
    field->setObjectName(QLatin1String(name));
    field->setAccessibleName(accessible);
    field->setCalendarPopup(true);
    field->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    return field;
}

QComboBox* make_choice(QWidget* parent, const char* name, const QString& accessible)
{
    auto* choice = new QComboBox(parent);
    choice->setObjectName(QLatin1String(name));
    choice->setAccessibleName(accessible);
    return choice;
}

// Keeps the name chosen where it is still listed; otherwise findText's -1 is raised to 0 and the
// first entry is taken. With nothing to add the box has no choice and its text is empty. Signals
// are blocked meanwhile, so the caller has to reread by itself.
void fill_choice(QComboBox* choice, const QString& all, const QStringList& names)
{
    const QString chosen = choice->currentText();
    const QSignalBlocker quiet(choice);
    choice->clear();
    if (!all.isEmpty())
        choice->addItem(all);
    choice->addItems(names);
    choice->setCurrentIndex(std::max(0, choice->findText(chosen)));
}

}  // namespace

BarChart::BarChart(QWidget* parent, const char* name, const QString& accessible) : QWidget(parent)
{
    setObjectName(QLatin1String(name));
    setAccessibleName(accessible);
    setMinimumHeight(140);
}

// A screen reader gets the same figures in words, each with one decimal: a value of 12.34 is said
// as 12.3.
void BarChart::show_bars(plot::Bars bars)
{
    bars_ = std::move(bars);
    QStringList said;
    for (const plot::Bar& bar : bars_.bars)
        said << bar.label + QStringLiteral(" ") + QString::number(bar.value, 'f', 1);
    setAccessibleDescription(bars_.title + QStringLiteral(": ") + said.join(QStringLiteral("; ")));
    update();
}

void BarChart::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    plot::paint_bars(painter, rect(), bars_);
}

// Each difference is run less before, its magnitude formatted apart from its sign: 5 steps after 7
// read "steps -2". The former outcome is named only where it differs.
QString what_changed(const history::Run& run, const history::Run& before)
{
    const double metres = run.metres_climbed - before.metres_climbed;
    const int steps = run.steps_done - before.steps_done;
    const long seconds = run.seconds_climbed - before.seconds_climbed;
    QString text = QStringLiteral("distance %1, steps %2, time climbed %3, ended %4")
                       .arg(signed_text(metres, QString::fromStdString(workout::distance_text(std::abs(metres)))
                                                    + QStringLiteral(" m")),
                            signed_text(steps, QString::number(std::abs(steps))),
                            signed_text(static_cast<double>(seconds), clock_text(std::abs(seconds))), run.outcome);
    if (run.outcome != before.outcome)
        text += QStringLiteral(" (was %1)").arg(before.outcome);
    return text;
}

// Works whatever the order of runs. Earlier is strict, so a run is never its own predecessor; null
// means there is none. The pointer leads into runs and holds only while that vector is left alone.
const history::Run* last_run_before(const std::vector<history::Run>& runs, const history::Run& run)
{
    const history::Run* last = nullptr;
    for (const history::Run& other : runs)
        if (other.program == run.program && other.climber == run.climber && other.started < run.started
            && (!last || other.started > last->started))
            last = &other;
    return last;
}

ProgressView::ProgressView(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    climber_ = make_choice(this, "progress_climber", QStringLiteral("Progress of"));
    by_ = make_choice(this, "progress_by", QStringLiteral("Progress by"));
    by_->addItems({QStringLiteral("week"), QStringLiteral("month")});
    const QDate today = QDate::currentDate();
    since_ = make_day_field(this, "progress_since", QStringLiteral("Progress from"), history::twelve_weeks_before(today));
    until_ = make_day_field(this, "progress_until", QStringLiteral("Progress to"), today);
    fill_choice(climber_, QStringLiteral("Everyone"), {});
    // Only the first pair spells out its type; the others take theirs from it. The buddy makes the
    // letter after & move the focus to the field.
    for (auto [text, field] : {std::pair<QString, QWidget*>{QStringLiteral("C&limber:"), climber_},
                               {QStringLiteral("&By:"), by_},
                               {QStringLiteral("F&rom:"), since_},
                               {QStringLiteral("T&o:"), until_}}) {
        auto* label = new QLabel(text, this);
        label->setBuddy(field);
        row->addWidget(label);
        row->addWidget(field, 1);
    }
    layout->addLayout(row);
    distance_ = new BarChart(this, "progress_distance", QStringLiteral("Distance climbed per period"));
    time_ = new BarChart(this, "progress_time", QStringLiteral("Time climbed per period"));
    layout->addWidget(distance_, 1);
    layout->addWidget(time_, 1);

    auto* program_row = new QHBoxLayout;
    program_ = make_choice(this, "progress_program", QStringLiteral("Program's runs"));
    auto* program_label = new QLabel(QStringLiteral("Pro&gram:"), this);
    program_label->setBuddy(program_);
    program_row->addWidget(program_label);
    program_row->addWidget(program_, 1);
    layout->addLayout(program_row);
    auto* program_charts = new QHBoxLayout;
    program_distance_ = new BarChart(this, "program_distance", QStringLiteral("The program's runs: distance"));
    program_steps_ = new BarChart(this, "program_steps", QStringLiteral("The program's runs: steps done"));
    program_charts->addWidget(program_distance_);
    program_charts->addWidget(program_steps_);
    layout->addLayout(program_charts, 1);
    compared_ = new QLabel(this);
    compared_->setObjectName(QStringLiteral("progress_compared"));
    compared_->setWordWrap(true);
    layout->addWidget(compared_);

    // Connected last, so that filling the fields above starts no reading. The climber narrows both
    // the periods and the program's runs and so rereads both; the other fields reread just their
    // own half.
    connect(climber_, &QComboBox::currentIndexChanged, this, &ProgressView::reread);
    connect(by_, &QComboBox::currentIndexChanged, this, &ProgressView::read_periods);
    for (QDateEdit* day : {since_, until_})
        connect(day, &QDateEdit::dateChanged, this, &ProgressView::read_periods);
    connect(program_, &QComboBox::currentIndexChanged, this, &ProgressView::read_program);
}

void ProgressView::read_from(HistoryReader* reader)
{
    reader_ = reader;
}

// The lists are refilled with signals blocked, so the rereading is asked for here, once both
// stand.
void ProgressView::show_known(const QStringList& climbers, const QStringList& programs)
{
    fill_choice(climber_, QStringLiteral("Everyone"), climbers);
    fill_choice(program_, {}, programs);
    reread();
}

void ProgressView::reread()
{
    read_periods();
    read_program();
}

// An empty name stands for everyone: index 0 is that entry, and -1 is no choice at all.
QString ProgressView::climber_chosen() const
{
    return climber_->currentIndex() > 0 ? climber_->currentText() : QString();
}

void ProgressView::read_periods()
{
    if (!reader_)
        return;
    const auto by = by_->currentIndex() == 1 ? history::By::month : history::By::week;
    reader_->ask(
        this,
        [climber = climber_chosen(), by, since = since_->date(), until = until_->date()](history::Database& database) {
            return history::progress(database, climber, by, since, until);
        },
        [this, by, asked = ++periods_asked_](const std::vector<history::Period>& periods, const QString&) {
            // Each question takes the next number and an answer to an older one is dropped: once
            // question 5 is asked, answer 4 no longer reaches the charts, in whatever order the
            // two come.
            if (asked != periods_asked_)
                return;
            plot::Bars distance{QStringLiteral("distance (m)"), {}, {}, {}};
            plot::Bars time{QStringLiteral("time (min)"), {}, {}, {}};
            const QString this_period = history::period_of(QDate::currentDate(), by);
            for (const history::Period& period : periods) {
                // The size before the bar is added is the index it will get, so this has to come
                // ahead of the push_back; both charts grow together and share it.
                if (period.name == this_period)
                    distance.current = time.current = distance.bars.size();
                distance.bars.push_back({period.name, period.metres_climbed});
                time.bars.push_back({period.name, static_cast<double>(period.seconds_climbed) / 60.0});
            }
            distance_->show_bars(std::move(distance));
            time_->show_bars(std::move(time));
        });
}

void ProgressView::read_program()
{
    if (!reader_)
        return;
    const QString program = program_->currentText();
    // Counted before the branch for an empty program, so that clearing the program also makes
    // answers still on their way stale.
    const int asked = ++program_asked_;
    auto show = [this, asked](std::vector<history::Run> runs, const QString&) {
        if (asked != program_asked_)
            return;
        of_program_ = std::move(runs);
        draw_program();
        draw_comparison();
    };
    if (program.isEmpty()) {
        show({}, {});
        return;
    }
    reader_->ask(
        this,
        [filter = history::Filter{climber_chosen(), program, {}, {}}](history::Database& database) {
            return database.runs(filter);
        },
        show);
}

// The runs are walked backwards, so the order of the bars rests on of_program_ holding the newest
// first; nothing is sorted here.
void ProgressView::draw_program()
{
    plot::Bars distance{QStringLiteral("distance (m)"), {}, {}, {}};
    plot::Bars steps{QStringLiteral("steps done"), {}, {}, {}};
    // In the order they ran: the oldest first.
    for (auto run = of_program_.rbegin(); run != of_program_.rend(); ++run) {
        const std::size_t i = distance.bars.size();
        const QString day = run->started.toString(QStringLiteral("MM-dd HH:mm"));
        distance.bars.push_back({day, run->metres_climbed});
        steps.bars.push_back({day, static_cast<double>(run->steps_done)});
        // The first run is marked as there is nothing to beat; after that only a greater value
        // moves the mark, so the earliest of equals keeps it: steps of 3, 5, 5 mark index 1.
        if (!distance.marked || run->metres_climbed > distance.bars[*distance.marked].value)
            distance.marked = i;
        if (!steps.marked || run->steps_done > steps.bars[*steps.marked].value)
            steps.marked = i;
    }
    program_distance_->show_bars(std::move(distance));
    program_steps_->show_bars(std::move(steps));
}

// Keeps the id and not the pointer, so the choice outlives a change of program or climber and
// counts again once its run is back in view.
void ProgressView::show_chosen(const history::Run* run)
{
    chosen_id_ = run ? run->id : QUuid();
    draw_comparison();
}

void ProgressView::draw_comparison()
{
    // The run chosen where it is of the program and the climber in view;
    // otherwise the newest run that is.
    const history::Run* run = nullptr;
    // A matching id settles it at once; until then the newest run so far is held, judged by its
    // start and not by its place in the list.
    for (const history::Run& candidate : of_program_) {
        if (candidate.id == chosen_id_) {
            run = &candidate;
            break;
        }
        if (!run || candidate.started > run->started)
            run = &candidate;
    }
    // With everyone in view the list mixes climbers, but the climber is still matched here, so two
    // people's runs are not compared.
    const history::Run* before = run ? last_run_before(of_program_, *run) : nullptr;
    QString text;
    if (!run)
        text = QStringLiteral("No run to compare.");
    else if (!before)
        text = QStringLiteral("%1 on %2 is the first run of its program by its climber.")
                   .arg(run->program, run->started.toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    else
        text = QStringLiteral("%1 on %2 beside the run of %3: %4")
                   .arg(run->program, run->started.toString(QStringLiteral("yyyy-MM-dd HH:mm")),
                        before->started.toString(QStringLiteral("yyyy-MM-dd HH:mm")), what_changed(*run, *before));
    compared_->setText(text);
    compared_->setAccessibleName(text);
}

}  // namespace workout_window
