#pragma once

// The window of tovrane-plot: the chart, zoomed with the wheel around the
// pointer (and + and -), panned by dragging (and the arrow keys), reset with a
// double-click or Home; a crosshair follows the pointer; Ctrl+S saves the view.
// Following, it reads the records as they grow and keeps the newest part in
// sight until the user zooms or pans; Home follows again.

#include "plot/chart.hpp"

#include <QFileSystemWatcher>
#include <QTimer>
#include <QWidget>

#include <optional>

namespace plot {

// The name a picture is saved under: as typed, or, when it has no ending, with
// the ending of the type chosen in the dialog ("PNG (*.png)").
QString with_chosen_ending(const QString& path, const QString& chosen_type);

class PlotWindow : public QWidget {
public:
    PlotWindow(Chart chart, bool follow);

    const Chart& chart() const { return chart_; }
    const View& view() const { return view_; }
    bool following() const { return following_; }

    // Reads what the records gained; called by the file watcher and the timer.
    void read_records();

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    std::int64_t time_at(int x) const;
    void show_view(const View& view);  // what the user chose: following stops
    void reset();
    void save();

    Chart chart_;
    View view_;
    bool following_ = true;
    std::optional<QPoint> pointer_;
    std::optional<QPoint> drag_from_;
    View drag_view_{};
    QFileSystemWatcher watcher_{this};
    QTimer poll_{this};
};

}  // namespace plot
