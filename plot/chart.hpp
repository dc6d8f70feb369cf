#pragma once

// The picture of one or more records: a summary line for each (its colour
// naming its file), speed above length on one time axis, and from a journal
// its commands as thin markers, the speed set-point as a step line behind
// the measured speed, and a program's steps as labelled bands. One routine
// paints the window and every file.

#include "plot/journal_events.hpp"
#include "plot/record.hpp"

#include <QColor>
#include <QFontMetrics>
#include <QPainter>
#include <QPoint>
#include <QRect>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace plot {

struct Chart {
    std::vector<std::unique_ptr<Record>> records;
    JournalEvents journal;
    // Where set, the time axis counts from this moment (a program's start,
    // ms since the epoch) instead of showing the time of day.
    std::optional<std::int64_t> elapsed_from_ms;
};

// The time span shown, in ms since the epoch; from < to.
struct View {
    std::int64_t from_ms;
    std::int64_t to_ms;

    std::int64_t span() const { return to_ms - from_ms; }
    // Narrower (factor < 1) or wider, keeping the time at `anchor` in place;
    // unchanged where it would be narrower than a second or wider than `widest_ms`.
    View zoomed(double factor, std::int64_t anchor, std::int64_t widest_ms) const;
    View panned(std::int64_t by_ms) const;
};

inline constexpr std::int64_t narrowest_ms = 1000;

// Everything the records hold, with a little room at the ends, and how their
// run began and ended: the commands sent just before the first sample, the
// step bands the first and last samples fall in, a Stop soon after the last.
// Lines far outside it (a week before) do not stretch it.
View whole_view(const Chart& chart);

// A record's summary line: "climb.csv: from 2026-12-16 10:32:05 CET, 1 h 2 min,
// 3720 samples; speed 0.0 / 11.8 / 12.3 m/min (min / mean / max); climbed
// 744.2 m", shortened where that is wider than `width`. The distance is the
// run's, as its summary counts it, from the climbing a journal sent within a
// gap of the record's rows; without a journal, the rises of its length.
QString summary_of(const Record& record, const QFontMetrics& metrics, int width,
                   const std::vector<protocol::Climbing>& climbing = {});

// The widest a view may be zoomed out to: twice the whole view.
std::int64_t widest_span(const Chart& chart);

// The reduction of one series for drawing: the extent of the samples in each
// of `columns` pixel columns across the view.
std::vector<Extent> reduce(const Series& series, const View& view, int columns);

// Where the journal has the machine stopped (a Stop, up to the next
// set-point: a pause), the wall stood still: the speed columns without a
// sample there, between the track's first and last, are 0, and the line
// runs along 0 instead of slanting from the speed before to the speed after.
void stand_still_in_stops(std::vector<Extent>& speeds, const std::vector<SetPoint>& set_points, const View& view);

// The time axis across `width` pixels: ticks at round local times, about one
// every 100 px, each with its label ("10:32", or "12-16" for days).
struct TimeTick {
    std::int64_t time_ms;
    QString label;
};
std::vector<TimeTick> time_ticks(const View& view, int width);

// The same counted from `origin_ms`: "0:00", "1:00", ..., "1:00:00".
std::vector<TimeTick> elapsed_ticks(const View& view, int width, std::int64_t origin_ms);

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

// Bars of one quantity, one a period or a run, on the chart's value axis:
// each labelled below and its value above it (both thinned out where they
// would overlap, the current one always shown), and the marked one (the
// best, say) drawn in the second colour.
struct Bar {
    QString label;
    double value = 0;
};
struct Bars {
    QString title;  // the value axis's, "distance (m)"
    std::vector<Bar> bars;
    std::optional<std::size_t> marked;
    std::optional<std::size_t> current;  // this week's, say
};
void paint_bars(QPainter& painter, const QRect& area, const Bars& bars);

// The bars whose label and value paint_bars writes across `width` pixels.
std::vector<std::size_t> labelled_bars(const Bars& bars, const QFontMetrics& metrics, int width);

// PNG, SVG or PDF by the file's ending; throws std::runtime_error when it cannot be written.
void save_picture(const QString& path, const QSize& size, const Chart& chart, const View& view);

}  // namespace plot
