/*
 * Shows a chart in a widget and turns wheel, keys and drags into a new time span, which the next
 * paint draws. Zooming and panning go through show_view, which also stops the view from following
 * the records; reset shows everything and follows again. With follow on, a file watcher and a
 * timer both lead to read_records, which redraws only when a record grew.
 */
#include "plot/plot_window.hpp"

#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <cmath>
#include <exception>

namespace plot {

namespace {

// Three notches in leave 0.8 * 0.8 * 0.8 = 0.512 of the span, and three out restore it.
constexpr double zoom_step = 1.25;
// A watcher may say nothing (network file systems, some editors): the timer reads anyway.
constexpr int poll_ms = 500;

QString title_of(const Chart& chart)
{
    QStringList names;
    for (const auto& record : chart.records)
        names.append(QFileInfo(record->path()).fileName());
    return names.join(QStringLiteral(", ")) + QStringLiteral(" - Tovrane climb record");
}

}  // namespace

// view_ is worked out from chart_, as the parameter has been moved from by then; the class must
// therefore declare chart_ before view_.
PlotWindow::PlotWindow(Chart chart, bool follow) : chart_(std::move(chart)), view_(whole_view(chart_))
{
    setObjectName(QStringLiteral("plot_window"));
    setWindowTitle(title_of(chart_));
    // Without tracking, moves arrive only while a button is down, and the crosshair would not
    // follow the pointer.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    resize(1200, 800);
    if (follow) {
        // The watcher does not take a path that does not exist yet; such a record is left to the
        // timer.
        for (const auto& record : chart_.records)
            watcher_.addPath(record->path());
        QObject::connect(&watcher_, &QFileSystemWatcher::fileChanged, this, [this](const QString& path) {
            // A file replaced under the same name is dropped by the watcher: watch it again.
            if (!watcher_.files().contains(path))
                watcher_.addPath(path);
            read_records();
        });
        QObject::connect(&poll_, &QTimer::timeout, this, &PlotWindow::read_records);
        poll_.start(poll_ms);
    }
}

void PlotWindow::read_records()
{
    bool grew = false;
    // read_more stands left of the ||, so each record is read even after one has grown.
    for (auto& record : chart_.records)
        grew = record->read_more() || grew;
    if (!grew)
        return;
    if (following_)
        view_ = whole_view(chart_);
    update();
}

// The time under a widget x. With the plot's left at 60 and its width 1000, x = 310 lies a quarter
// into the view; beyond the plot the view's ends hold.
std::int64_t PlotWindow::time_at(int x) const
{
    const QRect plot = layout_of(chart_, rect()).speed;
    const double at = std::clamp(static_cast<double>(x - plot.left()) / plot.width(), 0.0, 1.0);
    return view_.from_ms + static_cast<std::int64_t>(at * static_cast<double>(view_.span()));
}

void PlotWindow::show_view(const View& view)
{
    view_ = view;
    following_ = false;
    update();
}

void PlotWindow::reset()
{
    view_ = whole_view(chart_);
    following_ = true;
    update();
}

QString with_chosen_ending(const QString& path, const QString& chosen_type)
{
    if (!QFileInfo(path).suffix().isEmpty())
        return path;
    // "PNG (*.png)": the ending between "*" and ")".
    const qsizetype star = chosen_type.indexOf(QLatin1String("(*"));
    const qsizetype close = chosen_type.indexOf(')', star);
    if (star < 0 || close < 0)
        return path;
    // For "PNG (*.png)", star is 4 and close 10, so four characters from 6 are taken: ".png".
    return path + chosen_type.mid(star + 2, close - star - 2);
}

void PlotWindow::save()
{
    QString chosen;
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save the view"), QString(),
                                                      QStringLiteral("PNG (*.png);;SVG (*.svg);;PDF (*.pdf)"), &chosen);
    // Empty when the dialog was cancelled.
    if (path.isEmpty())
        return;
    try {
        save_picture(with_chosen_ending(path, chosen), size(), chart_, view_);
    } catch (const std::exception& failure) {
        QMessageBox::warning(this, QStringLiteral("Not saved"), QString::fromStdString(failure.what()));
    }
}

void PlotWindow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paint_chart(painter, rect(), chart_, view_, pointer_);
}

void PlotWindow::wheelEvent(QWheelEvent* event)
{
    // Qt counts 120 to a wheel notch, and finer wheels send fractions of it. A sideways scroll
    // gives 0 and must not stop the following.
    const double notches = event->angleDelta().y() / 120.0;
    if (notches != 0)
        show_view(view_.zoomed(std::pow(zoom_step, -notches), time_at(static_cast<int>(event->position().x())),
                                  widest_span(chart_)));
    event->accept();
}

void PlotWindow::keyPressEvent(QKeyEvent* event)
{
    const std::int64_t centre = view_.from_ms + view_.span() / 2;
    if (event->matches(QKeySequence::Save))
        save();
    else if (event->key() == Qt::Key_Plus || event->key() == Qt::Key_Equal)
        show_view(view_.zoomed(1 / zoom_step, centre, widest_span(chart_)));
    else if (event->key() == Qt::Key_Minus)
        show_view(view_.zoomed(zoom_step, centre, widest_span(chart_)));
    else if (event->key() == Qt::Key_Left)
        show_view(view_.panned(-view_.span() / 10));
    else if (event->key() == Qt::Key_Right)
        show_view(view_.panned(view_.span() / 10));
    else if (event->key() == Qt::Key_Home)
        reset();
    else
        QWidget::keyPressEvent(event);
}

void PlotWindow::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        drag_from_ = event->position().toPoint();
        drag_view_ = view_;
    }
}

void PlotWindow::mouseMoveEvent(QMouseEvent* event)
{
    pointer_ = event->position().toPoint();
    // A press without sideways movement leaves the view, and its following, alone.
    if (drag_from_ && (event->buttons() & Qt::LeftButton) && pointer_->x() != drag_from_->x()) {
        const QRect plot = layout_of(chart_, rect()).speed;
        const double moved = static_cast<double>(pointer_->x() - drag_from_->x()) / plot.width();
        // Panned from the view at the press, not the current one, so rounding does not add up: 100
        // of 1000 px to the right shows a tenth of the span earlier.
        show_view(drag_view_.panned(-static_cast<std::int64_t>(moved * static_cast<double>(drag_view_.span()))));
        return;
    }
    update();
}

void PlotWindow::mouseReleaseEvent(QMouseEvent*)
{
    drag_from_.reset();
}

void PlotWindow::mouseDoubleClickEvent(QMouseEvent*)
{
    // Ends the drag first, so that a move before the release does not pan the restored view.
    drag_from_.reset();
    reset();
}

void PlotWindow::leaveEvent(QEvent*)
{
    pointer_.reset();
    update();
}

}  // namespace plot
