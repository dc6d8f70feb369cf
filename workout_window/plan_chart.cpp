#include "workout_window/plan_chart.hpp"

#include <QDateTime>
#include <QPainter>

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

PlanChart::PlanChart(QWidget* parent) : QWidget(parent)
{
    setMinimumSize(480, 260);
    setAccessibleName(QStringLiteral("Plan"));
    setAccessibleDescription(QStringLiteral("The program's steps across time, with the climb drawn over them"));
}

void PlanChart::show_plan(const workout::Program& program)
{
    program_ = program;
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
    starts_ms_.clear();
    chart_.records.clear();
    now_ms_ = now_ms();
    next_due_ms_ = *now_ms_;
    rebuild();
}

void PlanChart::step_began(std::size_t step, const workout::Program& program, const runner::Progress& progress)
{
    program_ = program;
    starts_ms_.resize(step, now_ms());
    starts_ms_.push_back(now_ms());
    next_due_ms_ = progress.step_end_ms;
    rebuild();
}

void PlanChart::progress(const runner::Progress& progress)
{
    next_due_ms_ = progress.step_end_ms;
    now_ms_ = now_ms();
    rebuild();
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

void PlanChart::end_run()
{
    running_ = false;
    now_ms_.reset();
    update();
}

void PlanChart::rebuild()
{
    if (program_.steps.empty()) {
        chart_.journal = {};
        update();
        return;
    }
    chart_.journal = plan_events(program_, starts_ms_, running_ || !starts_ms_.empty() ? next_due_ms_ : 0);
    chart_.elapsed_from_ms = chart_.journal.steps.front().from_ms;
    update();
}

void PlanChart::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (chart_.journal.steps.empty()) {
        painter.fillRect(rect(), Qt::white);
        painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("Open a program (Ctrl+O) to see its plan"));
        return;
    }
    const std::int64_t from = chart_.journal.steps.front().from_ms;
    const std::int64_t to = chart_.journal.set_points.back().time_ms;
    const std::int64_t room = std::max<std::int64_t>(1000, (to - from) / 50);
    const plot::View view{from - room, to + room};
    plot::paint_chart(painter, rect(), chart_, view);
    if (!now_ms_)
        return;
    // The present moment, across both plots.
    const plot::Layout layout = plot::layout_of(chart_, rect());
    const double x = layout.speed.left()
        + static_cast<double>(*now_ms_ - view.from_ms) / static_cast<double>(view.span()) * layout.speed.width();
    painter.setPen(QPen(QColor(220, 60, 20), 2));
    painter.drawLine(QPointF(x, layout.speed.top()), QPointF(x, layout.length.bottom()));
}

}  // namespace workout_window
