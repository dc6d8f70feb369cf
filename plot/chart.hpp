#pragma once

// The picture of one or more records: a summary line for each (its colour
// naming its file), speed above length on one time axis, and the commands of
// a journal as thin markers. One routine paints the window and every file.

#include "plot/journal_events.hpp"
#include "plot/record.hpp"

#include <QColor>
#include <QPainter>
#include <QPoint>
#include <QRect>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace plot {

struct Chart {
    std::vector<std::unique_ptr<Record>> records;
    std::vector<Marker> markers;
};

// The time span shown, in ms since the epoch; from < to.
struct View {
    std::int64_t from_ms;
    std::int64_t to_ms;

    std::int64_t span() const { return to_ms - from_ms; }
    // Narrower (factor < 1) or wider, keeping the time at `anchor` in place.
    View zoomed(double factor, std::int64_t anchor) const;
    View panned(std::int64_t by_ms) const;
};

// Everything the records and the journal hold, with a little room at the ends.
View whole_view(const Chart& chart);

// The reduction of one series for drawing: the extent of the samples in each
// of `columns` pixel columns across the view.
std::vector<Extent> reduce(const Series& series, const View& view, int columns);

// Where the two plots lie inside a picture of the given size.
struct Layout {
    QRect speed;
    QRect length;
};
Layout layout_of(const Chart& chart, const QRect& area);

QColor colour_of(std::size_t record);

// Paints the chart; with a crosshair, at that point, naming the time, speed
// and length nearest to it.
void paint_chart(QPainter& painter, const QRect& area, const Chart& chart, const View& view,
                 std::optional<QPoint> crosshair = std::nullopt);

// PNG, SVG or PDF by the file's ending; throws std::runtime_error when it cannot be written.
void save_picture(const QString& path, const QSize& size, const Chart& chart, const View& view);

}  // namespace plot
