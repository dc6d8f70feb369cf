#include "workout_window/plan_chart.hpp"

#include <QDateTime>
#include <QPainter>
#include <QStringList>

#include <algorithm>
#include <exception>

namespace workout_window {

namespace {

std::int64_t now_ms()
{
    return QDateTime::currentMSecsSinceEpoch();
}

}  // namespace

plot::JournalEvents plan_events(const workout::Program& program, const std::vector<std::int64_t>& starts_ms,
                                std::int64_t next_due_ms)
{
    plot::JournalEvents events;
    const std::size_t begun = std::min(starts_ms.size(), program.steps.size());
    auto start_of = [&](std::size_t k) -> std::int64_t {
        if (k < begun)
            return starts_ms[k];
        // After the steps begun, each as far after the next due time as planned.
        const long planned_from = begun < program.steps.size() ? program.steps[begun].start_seconds
                                                               : program.total_seconds;
        const long at = k < program.steps.size() ? program.steps[k].start_seconds : program.total_seconds;
        return next_due_ms + (at - planned_from) * 1000LL;
    };
    for (std::size_t k = 0; k < program.steps.size(); ++k) {
        const workout::Step& step = program.steps[k];
        const std::int64_t from = start_of(k);
        const std::int64_t to = start_of(k + 1);
        events.steps.push_back({from, to, plot::band_label({k + 1, step.label}, step.angle)});
        events.set_points.push_back({from, step.speed, false});
    }
    events.set_points.push_back({start_of(program.steps.size()), 0, true});
    return events;
}

plot::JournalEvents ended_events(const workout::Program& program, const std::vector<std::int64_t>& starts_ms,
                                 std::size_t steps_done, std::int64_t ended_ms, std::int64_t next_due_ms,
                                 bool stop_sent)
{
    const std::size_t ran = std::min({steps_done, starts_ms.size(), program.steps.size()});
    // The plan with the steps that ran where they began; the last of them is
    // drawn to its end (the hatch from the Stop on shows its part not run),
    // or to the Stop where that came later, and the rest follow from there.
    plot::JournalEvents events = plan_events(
        program, std::vector<std::int64_t>(starts_ms.begin(), starts_ms.begin() + static_cast<std::ptrdiff_t>(ran)),
        std::max(ended_ms, next_due_ms));
    for (std::size_t k = ran; k < events.steps.size(); ++k)
        events.steps[k].label += not_run;
    // One set-point a step, in order, then the plan's end: only those of the steps that ran stay.
    events.set_points.resize(ran);
    // Where Stop could not be sent the machine may still be climbing: the
    // chart marks the end and draws no stop.
    if (stop_sent)
        events.set_points.push_back({ended_ms, 0, true});
    events.markers.push_back({ended_ms, stop_sent ? QStringLiteral("Stop") : QStringLiteral("no Stop sent"), false});
    return events;
}

QString plan_description(const workout::Program& program)
{
    if (program.steps.empty())
        return QStringLiteral("No program");
    QStringList steps;
    for (const workout::Step& step : program.steps) {
        const long s = step.duration_seconds;
        const QString duration = s >= 3600 ? QString::fromStdString(workout::clock_text(s))
                                           : QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
        const std::string title = workout::step_title(step);
        steps << QStringLiteral("%1 speed %2 angle %3").arg(duration).arg(step.speed).arg(step.angle)
                + (title.empty() ? QString() : QStringLiteral(" ") + QString::fromStdString(title));
    }
    return QStringLiteral("%1 steps, %2: ").arg(program.steps.size())
        .arg(QString::fromStdString(workout::clock_text(program.total_seconds)))
        + steps.join(QStringLiteral("; "));
}

PlanChart::PlanChart(QWidget* parent) : QWidget(parent)
{
    // The chart gives way first where failures and a summary need the room.
    setMinimumSize(480, 150);
    setAccessibleName(QStringLiteral("Plan"));
    show_plan({});
}

void PlanChart::show_faults(std::size_t faults)
{
    show_plan({});
    message_ = QStringLiteral("This program has %1 and cannot run: %2 listed below, under the controls")
                   .arg(faults == 1 ? QStringLiteral("a fault") : QStringLiteral("%1 faults").arg(faults),
                        faults == 1 ? QStringLiteral("it is") : QStringLiteral("they are"));
    setAccessibleDescription(message_);
    update();
}

void PlanChart::show_plan(const workout::Program& program)
{
    program_ = program;
    message_ = QStringLiteral("Open a program (Ctrl+O) to see its plan");
    setAccessibleDescription(plan_description(program));
    ended_ms_.reset();
    running_ = false;
    starts_ms_.clear();
    now_ms_.reset();
    chart_.records.clear();
    next_due_ms_ = 0;
    rebuild();
}

void PlanChart::begin_run(const QString& record_path)
{
    record_path_ = record_path;
    running_ = true;
    ended_ms_.reset();
    starts_ms_.clear();
    chart_.records.clear();
    now_ms_ = now_ms();
    next_due_ms_ = *now_ms_;
    paused_ = false;
    rebuild();
}

void PlanChart::step_began(std::size_t step, const workout::Program& program, const runner::Progress& progress)
{
    program_ = program;
    // The runner's time, not the moment this thread hears of the step: the
    // bands then sit where the journal has the step's frames.
    starts_ms_.resize(step, progress.step_started_ms);
    starts_ms_.push_back(progress.step_started_ms);
    follow(progress);
    rebuild();
}

void PlanChart::progress(const runner::Progress& progress)
{
    follow(progress);
    now_ms_ = now_ms();
    rebuild();
}

void PlanChart::follow(const runner::Progress& progress)
{
    next_due_ms_ = progress.step_end_ms;
    program_end_ms_ = progress.program_end_ms;
    paused_ = progress.paused;
}

void PlanChart::plan_changed(const workout::Program& program)
{
    program_ = program;
    rebuild();
}

void PlanChart::read_record()
{
    try {
        if (chart_.records.empty())
            chart_.records.push_back(std::make_unique<plot::Record>(record_path_));
        else
            chart_.records.front()->read_more();
    } catch (const std::exception&) {
        // A record that cannot be read is said where writing it failed; the plan stays.
        chart_.records.clear();
    }
    update();
}

void PlanChart::end_run(std::int64_t ended_ms, std::size_t steps_done, bool stop_sent)
{
    running_ = false;
    now_ms_.reset();
    if (!starts_ms_.empty()) {
        // The runner sends Stop itself at the program's end, which is heard
        // here only once Stop's reply is in, a second later; unpaused, the
        // schedule's end is the latest the Stop can have gone out.
        ended_ms_ = paused_ ? ended_ms : std::min(ended_ms, program_end_ms_);
        steps_done_ = steps_done;
        stop_sent_ = stop_sent;
    }
    rebuild();
}

void PlanChart::rebuild()
{
    if (program_.steps.empty()) {
        chart_.journal = {};
        update();
        return;
    }
    chart_.journal = ended_ms_ ? ended_events(program_, starts_ms_, steps_done_, *ended_ms_, next_due_ms_, stop_sent_)
                               : plan_events(program_, starts_ms_, running_ || !starts_ms_.empty() ? next_due_ms_ : 0);
    chart_.elapsed_from_ms = chart_.journal.steps.front().from_ms;
    update();
}

void PlanChart::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (chart_.journal.steps.empty()) {
        painter.fillRect(rect(), Qt::white);
        painter.drawText(rect().adjusted(12, 12, -12, -12), Qt::AlignCenter | Qt::TextWordWrap, message_);
        return;
    }
    const std::int64_t from = chart_.journal.steps.front().from_ms;
    const std::int64_t last_set_point = chart_.journal.set_points.empty() ? 0 : chart_.journal.set_points.back().time_ms;
    const std::int64_t to = std::max(last_set_point, chart_.journal.steps.back().to_ms);
    const std::int64_t room = std::max<std::int64_t>(1000, (to - from) / 50);
    const plot::View view{from - room, to + room};
    plot::paint_chart(painter, rect(), chart_, view);
    const plot::Layout layout = plot::layout_of(chart_, rect());
    auto x_of = [&](std::int64_t ms) {
        return layout.speed.left() + static_cast<double>(ms - view.from_ms) / static_cast<double>(view.span()) * layout.speed.width();
    };
    if (ended_ms_) {
        // What never ran, from the Stop to the plan's end, washed out behind a hatch.
        const double x = x_of(*ended_ms_);
        for (const QRect& plot : {layout.speed, layout.length}) {
            if (*ended_ms_ >= chart_.journal.steps.back().to_ms)
                break;
            const QRectF left_out(QPointF(x, plot.top()), QPointF(plot.right(), plot.bottom()));
            painter.fillRect(left_out, QColor(255, 255, 255, 170));
            painter.fillRect(left_out, QBrush(QColor(120, 120, 120, 120), Qt::BDiagPattern));
        }
        painter.setPen(QPen(QColor(192, 16, 16), 3));
        painter.drawLine(QPointF(x, layout.speed.top()), QPointF(x, layout.length.bottom()));
        return;
    }
    if (!now_ms_)
        return;
    // The present moment, across both plots.
    const double x = x_of(*now_ms_);
    painter.setPen(QPen(QColor(220, 60, 20), 2));
    painter.drawLine(QPointF(x, layout.speed.top()), QPointF(x, layout.length.bottom()));
}

}  // namespace workout_window
