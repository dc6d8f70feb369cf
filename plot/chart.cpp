/*
 * Paints time records as a chart with speed above length, paints bar charts, and writes the time
 * chart to a PNG, SVG or PDF file. For the chart, layout_of places the two plots, reduce turns a
 * series into one minimum-to-maximum extent per pixel column, value_range derives the scales from
 * those extents, and the draw functions paint in a fixed order that decides what covers what.
 * Times map to pixels through a View, which whole_view builds from the samples and the journal and
 * which zoomed and panned change by returning a new one. save_picture paints into memory through
 * the same paint_chart and hands the finished bytes to a PictureFile opened beforehand.
 */
#include "plot/chart.hpp"

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QImage>
#include <QPageSize>
#include <QLineF>
#include <QPdfWriter>
#include <QSvgGenerator>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace plot {

namespace {

// These margins hold the text around a plot: the value labels and the turned title on the left,
// and below it up to two lines, the tick labels and the caption of the time axis. A larger font or
// longer numbers need more room here.
constexpr int margin_left = 70;
constexpr int margin_right = 20;
constexpr int axis_height = 40;
constexpr int panel_gap = 30;
// Marker labels stack in at most this many rows below the speed plot's top.
constexpr std::size_t most_label_rows = 3;

QString file_name(const Record& record)
{
    return QFileInfo(record.path()).fileName();
}

QString local_time(std::int64_t ms, const char* format)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QLatin1String(format));
}

// Shows the two largest units and cuts off the rest without rounding: 3725000 ms is 3725 s, which
// gives "1 h 2 min", and the last 5 s are dropped.
QString duration_text(std::int64_t ms)
{
    const std::int64_t s = ms / 1000;
    if (s < 60)
        return QStringLiteral("%1 s").arg(s);
    if (s < 3600)
        return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60);
    if (s < 86400)
        return QStringLiteral("%1 h %2 min").arg(s / 3600).arg(s % 3600 / 60);
    return QStringLiteral("%1 d %2 h").arg(s / 86400).arg(s % 86400 / 3600);
}

// NaN stands for a value that is missing and becomes a dash, so callers can pass a mean or a climb
// that could not be worked out.
QString one_decimal(double x)
{
    return std::isnan(x) ? QStringLiteral("-") : QString::number(x, 'f', 1);
}

}  // namespace

// Where the whole line is wider than `width`: the same without its words of explanation.
QString summary_of(const Record& record, const QFontMetrics& metrics, int width,
                   const std::vector<protocol::Climbing>& climbing)
{
    // The record must hold at least one stretch, even if that stretch has no samples yet. The
    // early return protects the reads of the first sample's time further down.
    const Series& first = record.stretches().front().speed;
    if (first.size() == 0)
        return file_name(record) + QStringLiteral(": no samples yet");
    // Over every stretch: the time the rows cover, and the speeds' extremes and mean.
    std::int64_t covered = 0;
    Extent speeds;
    double sum = 0;
    std::size_t with_value = 0;
    bool any_length = false;
    for (const Record::Stretch& stretch : record.stretches()) {
        // Time between stretches does not count: stretches from 0 to 10 s and from 60 to 70 s
        // cover 20 s, not 70 s.
        covered += stretch.speed.time(stretch.speed.size() - 1) - stretch.speed.time(0);
        speeds.add(stretch.speed.overall());
        // Sum and count are gathered apart, so the mean weighs samples and not stretches: one
        // sample of 10 and three of 2 give 16 / 4 = 4, where a mean of the two means would give 6.
        sum += stretch.speed.sum();
        with_value += stretch.speed.with_value();
        // One length in one stretch is enough to work out a climb. With none at all the climb
        // stays no_value instead of showing a measured-looking zero.
        any_length = any_length || stretch.length.first_valid() < stretch.length.size();
    }
    // Climbing a gap or more away from every row is another run's.
    const std::int64_t rows_from = first.time(0) - min_gap_ms;
    const Series& newest = record.speed();
    const std::int64_t rows_to = newest.time(newest.size() - 1) + min_gap_ms;
    std::vector<protocol::Climbing> near_rows;
    for (const protocol::Climbing& stretch : climbing)
        near_rows.push_back({std::max(stretch.from_ms, rows_from), std::min(stretch.to_ms, rows_to), stretch.speed});
    // A negative distance is shown as 0. The clipped climbing stretches go in together with the
    // record's own climb and the times of its first and last length.
    const double climbed = any_length ? std::max(0.0, protocol::run_distance(record.climbed(), record.first_length_ms(),
                                                                             record.last_length_ms(), near_rows))
                                      : no_value;
    // The order here must match %1 to %8 in both forms below, since the values are filled in by
    // position.
    const QStringList values{file_name(record),
                             local_time(first.time(0), "yyyy-MM-dd HH:mm:ss t"),
                             duration_text(covered),
                             QString::number(record.rows())
                                 + (record.rows() == 1 ? QStringLiteral(" sample") : QStringLiteral(" samples")),
                             one_decimal(speeds.has_value() ? speeds.min : no_value),
                             one_decimal(with_value > 0 ? sum / static_cast<double>(with_value) : no_value),
                             one_decimal(speeds.has_value() ? speeds.max : no_value),
                             one_decimal(climbed)};
    // QString::arg replaces the lowest-numbered place marker left, so calling it value by value
    // fills the form in list order. A form therefore needs a marker for each value.
    auto filled = [&](QString form) {
        for (const QString& value : values)
            form = form.arg(value);
        return form;
    };
    const QString full = filled(QStringLiteral(
        "%1: from %2, %3, %4; speed %5 / %6 / %7 m/min (min / mean / max); climbed %8 m"));
    if (metrics.horizontalAdvance(full) <= width)
        return full;
    const QString short_form = filled(QStringLiteral("%1: %2, %3, %4; %5/%6/%7 m/min; climbed %8 m"));
    // If the short form is still too wide, the cut falls in the middle, which keeps the start of
    // the file name and the climbed distance at the end.
    return metrics.elidedText(short_form, Qt::ElideMiddle, width);
}

namespace {

// A step of 1, 2 or 5 times a power of ten that gives about `count` ticks.
double nice_step(double span, int count)
{
    // The span must be above zero for the logarithm, which the callers' ranges ensure. Example: a
    // span of 23 with 5 ticks wanted gives raw 4.6 and power 1; factors 1 and 2 are too small, so
    // the step is 5. The step is never below raw, so the ticks come out at about the wanted number
    // or fewer.
    const double raw = span / std::max(count, 1);
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double factor : {1.0, 2.0, 5.0})
        if (raw <= factor * power)
            return factor * power;
    // Reached when raw lies above 5 times the power, as with 7, which gives a step of 10.
    return 10 * power;
}

// high must be above low, because y_of divides by their difference. value_range and paint_bars
// both see to that, even when there is nothing to show.
struct Range {
    double low;
    double high;
};

// The values' range over the view, padded so that a line never sits on the frame.
Range value_range(const std::vector<std::vector<Extent>>& columns, bool from_zero)
{
    // All tracks share one scale, so stretches and records can be compared by height. Columns
    // without a value are left out, and if none has one the scale is 0 to 1.
    Extent all;
    for (const auto& track : columns)
        for (const Extent& column : track)
            if (column.has_value())
                all.add(column);
    if (!all.has_value())
        return {0, 1};
    // With from_zero the scale starts at 0 but still reaches down to negative values if there are
    // some.
    double low = from_zero ? std::min(0.0, double(all.min)) : all.min;
    double high = all.max;
    // A flat line would give a range of zero height, so it is opened by 1 to each side: a constant
    // 5 gives 4 to 6 before padding.
    if (high - low < 1e-9) {
        low -= 1;
        high += 1;
    }
    const double pad = (high - low) * 0.05;
    // A scale that starts at 0 keeps its floor exactly there: values from 0 to 20 give 0 to 21. If
    // the floor is below 0 both ends are padded, so -2 to 18 gives -3 to 19.
    return {from_zero && low >= 0 ? low : low - pad, high + pad};
}

// Larger values lie higher up. range.low falls on plot.bottom() and range.high one pixel above
// plot.top(), as QRect::bottom() is top() + height() - 1. A value outside the range lands outside
// the plot, which is why paint_chart clips before it draws tracks and set-points.
double y_of(double value, const Range& range, const QRect& plot)
{
    return plot.bottom() - (value - range.low) / (range.high - range.low) * plot.height();
}

void draw_value_axis(QPainter& painter, const QRect& plot, const Range& range, const QString& title)
{
    const QFontMetrics metrics = painter.fontMetrics();
    // About one tick every 40 px, and at least two wanted: a plot 200 px high asks for 5. For a
    // range of 0 to 21 that gives raw 4.2, a step of 5 and ticks at 0, 5, 10, 15 and 20.
    const int wanted = std::max(2, plot.height() / 40);
    const double step = nice_step(range.high - range.low, wanted);
    // Ticks counted, not summed: at 5e15 a step below one unit does not change v.
    const double first = std::ceil(range.low / step) * step;
    std::vector<double> ticks;
    // The limit on i ends the loop even where adding a step no longer changes the number, and the
    // comparison with the last tick drops the repeats that such rounding makes.
    for (int i = 0; i <= 2 * wanted + 2 && first + i * step <= range.high; ++i)
        if (ticks.empty() || first + i * step != ticks.back())
            ticks.push_back(first + i * step);
    painter.setPen(QColor(225, 225, 225));
    for (const double v : ticks)
        painter.drawLine(QPointF(plot.left(), y_of(v, range, plot)), QPointF(plot.right(), y_of(v, range, plot)));
    painter.setPen(Qt::black);
    for (const double v : ticks) {
        const QString text = QString::number(v, 'f', step < 1 ? 1 : 0);
        const double y = y_of(v, range, plot);
        // The labels run from the painter's x = 0 to just left of the plot, so they count on the
        // painter's origin being at the left edge of the picture. paint_bars moves the origin for
        // this reason.
        painter.drawText(QRectF(0, y - metrics.height() / 2.0, plot.left() - 6, metrics.height()),
                         Qt::AlignRight | Qt::AlignVCenter, text);
    }
    // The title is drawn around a moved and turned origin, so that it reads upwards beside the
    // plot's middle. Without the restore, the frame and all later drawing would be turned too.
    painter.save();
    painter.translate(12, plot.center().y());
    painter.rotate(-90);
    painter.drawText(QRectF(-plot.height() / 2.0, -metrics.height(), plot.height(), metrics.height() * 1.5),
                     Qt::AlignCenter, title);
    painter.restore();
    painter.setPen(Qt::gray);
    painter.drawRect(plot);
}

// Time ticks at round local times, about one every 100 px.
void draw_time_axis(QPainter& painter, const QRect& speed_plot, const QRect& plot, const View& view,
                    std::optional<std::int64_t> elapsed_from_ms)
{
    const QFontMetrics metrics = painter.fontMetrics();
    // With an origin given the ticks count time since then, otherwise they show the time of day.
    // Both kinds carry absolute times, so one loop can place them.
    const std::vector<TimeTick> ticks = elapsed_from_ms ? elapsed_ticks(view, plot.width(), *elapsed_from_ms)
                                                        : time_ticks(view, plot.width());
    for (const TimeTick& tick : ticks) {
        const double x = plot.left() + static_cast<double>(tick.time_ms - view.from_ms) / static_cast<double>(view.span())
            * plot.width();
        painter.setPen(QColor(225, 225, 225));
        // A tick's grid line runs through both plots, but its label stands only under the lower
        // one, as the two share their time scale.
        painter.drawLine(QPointF(x, speed_plot.top()), QPointF(x, speed_plot.bottom()));
        painter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
        painter.setPen(Qt::black);
        painter.drawText(QRectF(x - 50, plot.bottom() + 4, 100, metrics.height()), Qt::AlignCenter, tick.label);
    }
    if (elapsed_from_ms) {
        painter.drawText(QRectF(plot.left(), plot.bottom() + 4 + metrics.height(), plot.width(), metrics.height()),
                         Qt::AlignCenter, QStringLiteral("time from the program's start"));
        return;
    }
    // Local time, with its zone named.
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(view.from_ms);
    painter.drawText(QRectF(plot.left(), plot.bottom() + 4 + metrics.height(), plot.width(), metrics.height()),
                     Qt::AlignCenter, QStringLiteral("time of day (%1), from %2")
                                          .arg(start.timeZoneAbbreviation(), start.toString(QStringLiteral("yyyy-MM-dd"))));
}

// One track: per pixel column a bar from its minimum to its maximum, joined
// to the next column with a value unless a gap lies between. Drawn in a few
// calls, so that a redraw costs about the same at any zoom.
void draw_track(QPainter& painter, const std::vector<Extent>& columns, const Range& range, const QRect& plot,
                const QColor& colour)
{
    // Bars and joins are gathered apart because they are drawn differently: the upright bars
    // without antialiasing so they stay crisp, the slanted joins with it.
    std::vector<QLineF> bars;
    std::vector<QLineF> joins;
    std::optional<QPointF> previous;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const Extent& column = columns[c];
        // This comes before the check for a value, so a gap flagged on an empty column still
        // breaks the line. Empty columns without a gap are passed over and the join spans them, as
        // happens when zoomed in until samples lie several pixels apart.
        if (column.gap)
            previous.reset();
        if (!column.has_value())
            continue;
        // One column is one pixel, so the columns must have been reduced to this plot's width. The
        // half puts the bar in the pixel's middle.
        const double x = plot.left() + c + 0.5;
        const double top = y_of(column.max, range, plot);
        const double bottom = y_of(column.min, range, plot);
        const QPointF middle(x, (top + bottom) / 2);
        // A lone sample still shows, as a dot.
        bars.emplace_back(x, std::min(top, middle.y() - 0.5), x, std::max(bottom, middle.y() + 0.5));
        if (previous)
            joins.emplace_back(*previous, middle);
        // The first sample after a gap is not joined back across it, but on to the next.
        previous = middle;
    }
    painter.setPen(QPen(colour, 1.5));
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.drawLines(bars.data(), static_cast<int>(bars.size()));
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.drawLines(joins.data(), static_cast<int>(joins.size()));
}

void draw_markers(QPainter& painter, const std::vector<Marker>& markers, const View& view, const Layout& layout)
{
    const QFontMetrics metrics = painter.fontMetrics();
    // A label goes on the first line below the plot's top where it does not
    // run into the label before it.
    std::vector<double> line_ends;
    // The markers are expected in time order: line_ends holds, for each label row in use, where
    // its latest label ends, and that is enough only when labels arrive from left to right.
    for (const Marker& marker : markers) {
        if (marker.time_ms < view.from_ms || marker.time_ms > view.to_ms)
            continue;
        const double x = layout.speed.left()
            + static_cast<double>(marker.time_ms - view.from_ms) / static_cast<double>(view.span()) * layout.speed.width();
        const QColor colour = marker.failed ? QColor(200, 30, 30) : QColor(90, 90, 160);
        painter.setPen(QPen(colour, 1, Qt::DashLine));
        painter.drawLine(QPointF(x, layout.speed.top()), QPointF(x, layout.speed.bottom()));
        painter.drawLine(QPointF(x, layout.length.top()), QPointF(x, layout.length.bottom()));
        const QString label = marker.label + (marker.failed ? QStringLiteral(" (failed)") : QString());
        // Looks for the first row whose last label ends at or left of x. With labels 60 px wide at
        // x = 100, 120 and 130, the rows end at 167, 187 and 197; a marker at 140 then gets its
        // line without a label, and one at 170 goes back to the first row.
        std::size_t below = 0;
        while (below < line_ends.size() && line_ends[below] > x)
            ++below;
        // No room left without running into another label: the line alone says a command went out.
        if (below == most_label_rows)
            continue;
        if (below == line_ends.size())
            line_ends.push_back(0);
        // The label starts 3 px right of its line, and 4 px are kept free before the next one in
        // the same row.
        line_ends[below] = x + 3 + metrics.horizontalAdvance(label) + 4;
        painter.setPen(colour);
        painter.drawText(QPointF(x + 3, layout.speed.top() + metrics.ascent() + 2 + static_cast<double>(below) * metrics.height()),
                         label);
    }
}

// Straight scaling without limits: a time outside the view gives an x outside the plot, so callers
// clamp the time or the result. The view's span must not be zero.
double x_in_view(std::int64_t t, const View& view, const QRect& plot)
{
    return plot.left() + static_cast<double>(t - view.from_ms) / static_cast<double>(view.span()) * plot.width();
}

// A program's steps: bands across both plots, shaded in turn, each with its
// label at the top of the length plot where it fits.
void draw_steps(QPainter& painter, const std::vector<StepBand>& steps, const View& view, const Layout& layout)
{
    const QFontMetrics metrics = painter.fontMetrics();
    const std::array<QColor, 2> shades{QColor(236, 242, 250), QColor(250, 244, 232)};
    // The shade goes by the step's place in the whole list and not among those in view, so a band
    // keeps its colour while the view is panned.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const StepBand& step = steps[i];
        if (step.to_ms < view.from_ms || step.from_ms > view.to_ms)
            continue;
        // A band that starts or ends outside the view is cut at the plot's edge. Its label then
        // stands at the cut edge and must fit into the part that shows.
        const double left = std::max<double>(layout.speed.left(), x_in_view(step.from_ms, view, layout.speed));
        const double right = std::min<double>(layout.speed.right(), x_in_view(step.to_ms, view, layout.speed));
        if (right <= left)
            continue;
        for (const QRect& plot : {layout.speed, layout.length})
            painter.fillRect(QRectF(left, plot.top(), right - left, plot.height()), shades[i % shades.size()]);
        if (metrics.horizontalAdvance(step.label) + 6 <= right - left) {
            painter.setPen(QColor(80, 80, 80));
            painter.drawText(QPointF(left + 3, layout.length.top() + metrics.ascent() + 2), step.label);
        }
    }
}

// What the machine was told: the speed set-point as a step line, broken at each Stop.
void draw_set_points(QPainter& painter, const std::vector<SetPoint>& set_points, const View& view, const Range& range,
                     const QRect& plot)
{
    const QColor colour(240, 150, 60);
    painter.setPen(QPen(colour, 2));
    painter.setRenderHint(QPainter::Antialiasing, false);
    std::vector<QLineF> lines;
    // An entry holds until the next one's time, so the list must be in time order. Example: 10 at
    // 0 s, 15 at 60 s and an ended entry at 120 s draw a level line at 10 up to 60 s, a riser to
    // 15, a level line up to 120 s and nothing after it.
    for (std::size_t i = 0; i < set_points.size(); ++i) {
        const SetPoint& set = set_points[i];
        if (set.ended)
            continue;
        // The last entry has no successor and is taken to hold up to the view's right edge.
        const std::int64_t until = i + 1 < set_points.size() ? set_points[i + 1].time_ms : view.to_ms;
        if (until < view.from_ms || set.time_ms > view.to_ms)
            continue;
        const double y = y_of(set.speed, range, plot);
        const double from_x = x_in_view(std::max(set.time_ms, view.from_ms), view, plot);
        const double to_x = x_in_view(std::min(until, view.to_ms), view, plot);
        lines.emplace_back(from_x, y, to_x, y);
        // The riser is left out before an ended entry, so a Stop shows as a break and not as a
        // drop to some speed.
        if (i + 1 < set_points.size() && !set_points[i + 1].ended)
            lines.emplace_back(to_x, y, to_x, y_of(set_points[i + 1].speed, range, plot));
    }
    painter.drawLines(lines.data(), static_cast<int>(lines.size()));
    // The legend appears only if some set-point line lies in view.
    if (!lines.empty()) {
        painter.setPen(colour);
        const QString legend = QStringLiteral("set-point");
        painter.drawText(QPointF(plot.right() - painter.fontMetrics().horizontalAdvance(legend) - 4,
                                 plot.bottom() - 4), legend);
    }
}

// A picture's file, opened before anything is drawn into it: why it cannot
// be written is the system's reason in one line, not Qt's warnings. A file
// is written beside its place and renamed over it once whole, so a picture
// that fails leaves the one there before as it was, and no part of itself; a
// device or a pipe (no file on a disk) is written as it stands.
class PictureFile {
public:
    explicit PictureFile(const QString& path) : path_(path)
    {
        // A path where nothing exists yet also takes the QSaveFile way. For a symbolic link its
        // target is opened, since the final rename would otherwise replace the link itself with a
        // plain file.
        const QFileInfo info(path);
        if (info.exists() && !info.isFile())
            direct_ = std::make_unique<QFile>(path);
        else
            saved_ = std::make_unique<QSaveFile>(info.isSymLink() ? info.symLinkTarget() : path);
        if (!device().open(QIODevice::WriteOnly))
            fail(device().errorString());
    }
    // The encoded picture in, whole, or the system's reason why not.
    void finish(bool encoded, const QByteArray& bytes)
    {
        if (!encoded)
            fail(QStringLiteral("the picture could not be encoded"));
        // A write that stops part-way (a file size limit, a disk that fills)
        // says why at the next one.
        for (qint64 done = 0; done < bytes.size();) {
            const qint64 written = device().write(bytes.constData() + done, bytes.size() - done);
            // A count of 0 is treated as a failure as well, otherwise the loop would never end. A
            // shorter write than asked for is continued from where it stopped.
            if (written <= 0)
                fail(device().errorString());
            done += written;
        }
        // Flushing brings out errors of buffered data before the commit puts the new file in
        // place.
        if (!device().flush())
            fail(device().errorString());
        // commit() does the rename and reports its result. QFile::close() returns nothing, so for
        // a direct file the error state is read right after closing.
        if (saved_ ? !saved_->commit() : (direct_->close(), direct_->error() != QFileDevice::NoError))
            fail(device().errorString());
    }

private:
    // Exactly one of saved_ and direct_ is set, by the constructor and for the object's whole
    // life. The other functions rely on this and check only saved_.
    QFileDevice& device() { return saved_ ? static_cast<QFileDevice&>(*saved_) : *direct_; }

    [[noreturn]] void fail(const QString& why)
    {
        if (saved_)
            saved_->cancelWriting();  // its temporary file goes with it
        else
            direct_->close();
        throw std::runtime_error("cannot write " + path_.toStdString() + ": " + why.toStdString());
    }

    QString path_;
    std::unique_ptr<QSaveFile> saved_;
    std::unique_ptr<QFile> direct_;
};

// The sample of the series nearest to time t.
std::optional<std::size_t> nearest(const Series& series, std::int64_t t)
{
    if (series.size() == 0)
        return std::nullopt;
    // lower_bound gives the first sample not before t, and the one before it wins only if strictly
    // nearer. With samples at 10 and 20, t = 14 picks 10 (4 against 6) while t = 15 picks 20. Past
    // the last sample the last one is taken.
    std::size_t i = series.lower_bound(t);
    if (i == series.size() || (i > 0 && t - series.time(i - 1) < series.time(i) - t))
        i = i == 0 ? 0 : i - 1;
    return i;
}

void draw_crosshair(QPainter& painter, const Chart& chart, const View& view, const Layout& layout, QPoint at)
{
    if (at.x() < layout.speed.left() || at.x() > layout.speed.right() || chart.records.empty())
        return;
    // The reverse of x_in_view: the pixel's share of the plot's width becomes the same share of
    // the view's span.
    const std::int64_t t = view.from_ms
        + static_cast<std::int64_t>(static_cast<double>(at.x() - layout.speed.left()) / layout.speed.width()
                                    * static_cast<double>(view.span()));
    painter.setPen(QPen(Qt::darkGray, 1, Qt::DotLine));
    painter.drawLine(at.x(), layout.speed.top(), at.x(), layout.length.bottom());
    if (at.y() >= layout.speed.top() && at.y() <= layout.length.bottom())
        painter.drawLine(layout.speed.left(), at.y(), layout.speed.right(), at.y());
    // The readout comes from the first record alone, from whichever of its stretches has the
    // sample nearest in time. i is an index into that stretch and means something only once
    // stretch is set. On a tie the earlier stretch stays.
    const Record::Stretch* stretch = nullptr;
    std::size_t i = 0;
    for (const Record::Stretch& candidate : chart.records.front()->stretches()) {
        const std::optional<std::size_t> at_t = nearest(candidate.speed, t);
        if (at_t && (!stretch || std::abs(candidate.speed.time(*at_t) - t) < std::abs(stretch->speed.time(i) - t))) {
            stretch = &candidate;
            i = *at_t;
        }
    }
    if (!stretch)
        return;
    // The same index is used for speed and length, so the two series of a stretch must match row
    // for row. The time shown is the sample's own and not the cursor's.
    const QString text = QStringLiteral("%1  speed %2 m/min  length %3 m")
                             .arg(local_time(stretch->speed.time(i), "HH:mm:ss.zzz"),
                                  one_decimal(stretch->speed.value(i)), one_decimal(stretch->length.value(i)));
    const QFontMetrics metrics = painter.fontMetrics();
    QRect box = metrics.boundingRect(text).adjusted(-4, -2, 4, 2);
    // The box stands right of the cursor and is pushed back left near the plot's right edge, so it
    // stays readable there.
    box.moveTopLeft(QPoint(std::min(at.x() + 8, layout.speed.right() - box.width()), layout.speed.top() + 4));
    painter.fillRect(box, QColor(255, 255, 230));
    painter.setPen(Qt::black);
    painter.drawRect(box);
    painter.drawText(box, Qt::AlignCenter, text);
}

// The smallest of the round steps (in seconds) that gives about one tick every 100 px, in ms.
template <std::size_t N>
std::int64_t tick_step_ms(const View& view, int width, const std::array<std::int64_t, N>& steps_s)
{
    // steps_s must be in rising order. Example: one hour over 800 px wants 3600000 / 8 = 450000
    // ms, and the first step that reaches it is 600 s, which gives about 6 ticks. If none is large
    // enough the last is used and the ticks stand closer.
    const double wanted_ms = static_cast<double>(view.span()) / std::max(1, width / 100);
    for (std::int64_t s : steps_s)
        if (s * 1000.0 >= wanted_ms)
            return s * 1000;
    return steps_s.back() * 1000;
}

}  // namespace

std::vector<TimeTick> time_ticks(const View& view, int width)
{
    static constexpr std::array<std::int64_t, 21> steps_s{1,    2,    5,    10,    15,    30,    60,
                                                          120,  300,  600,  900,   1800,  3600,  7200,
                                                          10800, 21600, 43200, 86400, 172800, 604800, 2592000};
    const std::int64_t step = tick_step_ms(view, width, steps_s);
    const char* format = step < 60000 ? "HH:mm:ss" : step < 86400000 ? "HH:mm" : "MM-dd";
    // Ticks fall on local round times, with the zone's offset taken at each
    // tick: after a change to or from daylight saving, midnight stays midnight.
    auto offset_at = [](std::int64_t t) { return QDateTime::fromMSecsSinceEpoch(t).offsetFromUtc() * 1000LL; };
    const std::int64_t offset = offset_at(view.from_ms);
    // Bounded as well as by the view's end: about one tick every 100 px.
    const int most_ticks = width / 50 + 2;
    // The first multiple of the step strictly after the view's start, in local time: from 10:07:12
    // with a 10 min step that is 10:10, and from exactly 10:10 it is 10:20. Multiples count from
    // the epoch, so weekly ticks fall on Thursdays and 30-day ones do not follow the months.
    const std::int64_t first_local = ((view.from_ms + offset) / step + 1) * step;
    std::vector<TimeTick> ticks;
    for (int tick = 0; tick < most_ticks; ++tick) {
        const std::int64_t local = first_local + tick * step;
        // The offset at the view's start gives a first guess of the instant, and the offset found
        // there gives the final time. If the zone goes from +1 h to +2 h within the view, a later
        // midnight L is looked up at L - 1 h and placed at L - 2 h.
        const std::int64_t t = local - offset_at(local - offset);
        if (t >= view.to_ms)
            break;
        ticks.push_back({t, local_time(t, format)});
    }
    return ticks;
}

std::vector<TimeTick> elapsed_ticks(const View& view, int width, std::int64_t origin_ms)
{
    static constexpr std::array<std::int64_t, 14> steps_s{1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200};
    const std::int64_t step = tick_step_ms(view, width, steps_s);
    // The first round count at or after the view's start; none before the origin.
    const std::int64_t from = std::max<std::int64_t>(0, view.from_ms - origin_ms);
    // Rounds up but keeps an exact multiple, unlike time_ticks: with a 5 s step, 12500 ms gives
    // 15000, and 15000 stays. The tick at 0:00 thus shows when the view starts at the origin.
    const std::int64_t first = (from + step - 1) / step * step;
    const int most_ticks = width / 50 + 2;
    std::vector<TimeTick> ticks;
    for (int tick = 0; tick < most_ticks; ++tick) {
        const std::int64_t since = first + tick * step;
        if (origin_ms + since >= view.to_ms)
            break;
        const std::int64_t s = since / 1000;
        // Hours appear only from one hour on, and the leading part is not padded: 125 s gives
        // "2:05" and 3725 s gives "1:02:05".
        const QString label = s >= 3600 ? QStringLiteral("%1:%2:%3").arg(s / 3600).arg(s / 60 % 60, 2, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0'))
                                        : QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
        ticks.push_back({origin_ms + since, label});
    }
    return ticks;
}

View View::zoomed(double factor, std::int64_t anchor, std::int64_t widest_ms) const
{
    // Both ends move towards or away from the anchor by the same factor, so the time under it
    // keeps its place. A view of 0 to 100 s with the anchor at 25 s and factor 0.5 becomes 12.5 to
    // 62.5 s, and 25 s is still a quarter of the way in.
    const double from = static_cast<double>(anchor) - static_cast<double>(anchor - from_ms) * factor;
    const double to = static_cast<double>(anchor) + static_cast<double>(to_ms - anchor) * factor;
    // Between a second and the widest span asked for: nothing to see beyond.
    if ((factor < 1 && to - from < narrowest_ms) || (factor > 1 && to - from > static_cast<double>(widest_ms)))
        return *this;
    return {static_cast<std::int64_t>(std::llround(from)), static_cast<std::int64_t>(std::llround(to))};
}

View View::panned(std::int64_t by_ms) const
{
    return {from_ms + by_ms, to_ms + by_ms};
}

View whole_view(const Chart& chart)
{
    // from above to means that nothing has been found yet. The stages below test for this state,
    // so the starting values must stay the wrong way round.
    std::int64_t from = std::numeric_limits<std::int64_t>::max();
    std::int64_t to = std::numeric_limits<std::int64_t>::min();
    for (const auto& record : chart.records)
        for (const Record::Stretch& stretch : record->stretches())
            if (stretch.speed.size() > 0) {
                from = std::min(from, stretch.speed.time(0));
                to = std::max(to, stretch.speed.time(stretch.speed.size() - 1));
            }
    // How the run began is in view: the step band the first sample falls in,
    // from its start, and the commands that led up to it (remote, angle,
    // speed, start), each soon before the next. A journal that goes on with
    // older sessions stretches nothing.
    if (from <= to) {
        // from moves in the loop, so the first sample's time is kept for the test: a step that
        // ended before the first sample must not pull the view back.
        const std::int64_t first_sample = from;
        for (const StepBand& step : chart.journal.steps)
            if (step.from_ms < from && step.to_ms > first_sample)
                from = step.from_ms;
        // Walks back from the newest marker, which needs the markers in time order. The distance
        // is measured from the last marker taken in and not from the first sample, so a chain of
        // commands can reach back further than min_gap_ms in total. The first wider pause ends it.
        for (auto marker = chart.journal.markers.rbegin(); marker != chart.journal.markers.rend(); ++marker)
            if (marker->time_ms < from) {
                if (from - marker->time_ms > min_gap_ms)
                    break;
                from = marker->time_ms;
            }
    }
    // How the run ended is in view: the step band the last sample falls in,
    // to its end, and a Stop or a close that came soon after the last sample.
    if (from <= to) {
        const std::int64_t last_sample = to;
        for (const StepBand& step : chart.journal.steps)
            if (step.from_ms <= last_sample && step.to_ms > to)
                to = step.to_ms;
        // The first ended set-point after the last sample decides. If it came too late the view is
        // not stretched, and later ones are not looked at.
        for (const SetPoint& set : chart.journal.set_points)
            if (set.ended && set.time_ms > last_sample) {
                if (set.time_ms - last_sample <= min_gap_ms)
                    to = std::max(to, set.time_ms);
                break;
            }
    }
    // A journal alone spans its markers.
    if (from > to)
        for (const Marker& marker : chart.journal.markers) {
            from = std::min(from, marker.time_ms);
            to = std::max(to, marker.time_ms);
        }
    if (from > to)
        from = to = QDateTime::currentMSecsSinceEpoch();
    // Leaves 2 % free on each side, but at least a second: a run of 100 s gets 2 s before and
    // after. The result is thus at least 2 s wide even for a single instant, which keeps the
    // divisions by the span sound.
    const std::int64_t room = std::max<std::int64_t>((to - from) / 50, 1000);
    return {from - room, to + room};
}

std::int64_t widest_span(const Chart& chart)
{
    // The second term matters for charts that cover little time, where twice the whole view would
    // hardly allow zooming out.
    return std::max<std::int64_t>(2 * whole_view(chart).span(), 60 * narrowest_ms);
}

std::vector<Extent> reduce(const Series& series, const View& view, int columns)
{
    std::vector<Extent> reduced(static_cast<std::size_t>(std::max(columns, 0)));
    if (columns <= 0 || series.size() == 0)
        return reduced;
    const double per_column = static_cast<double>(view.span()) / columns;
    // The end of one column is the start of the next, so a sample in view is counted once and none
    // is lost between two columns.
    std::size_t from = series.lower_bound(view.from_ms);
    for (int c = 0; c < columns; ++c) {
        // Each end is worked out from the view's start, so rounding does not add up over the
        // columns: 10000 ms over 3 columns gives ends 3334 and 6667 ms after the start.
        const auto end_time = view.from_ms + static_cast<std::int64_t>(std::ceil(per_column * (c + 1)));
        const std::size_t to = series.lower_bound(end_time);
        // A column without samples keeps its empty Extent, which value_range and draw_track skip.
        if (to > from)
            reduced[static_cast<std::size_t>(c)] = series.extent(from, to);
        from = to;
    }
    return reduced;
}

void stand_still_in_stops(std::vector<Extent>& speeds, const std::vector<SetPoint>& set_points, const View& view)
{
    // Zeros are filled in only between the first and the last column that have a value, so no
    // speed is shown before the samples begin or after they end.
    const auto first = std::find_if(speeds.begin(), speeds.end(), [](const Extent& c) { return c.has_value(); });
    const auto last = std::find_if(speeds.rbegin(), speeds.rend(), [](const Extent& c) { return c.has_value(); });
    if (first == speeds.end())
        return;
    const auto from_column = static_cast<std::size_t>(first - speeds.begin());
    // Turns the reverse iterator into an index: with 10 columns and the last value in column 7,
    // two columns lie behind it and 10 - 1 - 2 = 7.
    const auto to_column = speeds.size() - 1 - static_cast<std::size_t>(last - speeds.rbegin());
    const double per_column = static_cast<double>(view.span()) / static_cast<double>(speeds.size());
    auto column_of = [&](std::int64_t ms) { return static_cast<double>(ms - view.from_ms) / per_column; };
    for (std::size_t i = 0; i + 1 < set_points.size(); ++i) {
        // A stop counts from an ended entry to a set-point right after it, so a final Stop with no
        // later start fills nothing.
        if (!set_points[i].ended || set_points[i + 1].ended)
            continue;
        // The columns wholly within the stop, and within the samples' span.
        const double begin = std::ceil(column_of(set_points[i].time_ms));
        const double end = std::floor(column_of(set_points[i + 1].time_ms));
        // A stop from column 3.2 to 7.8 fills columns 4, 5 and 6. The counter stays a double until
        // it has been limited, since a stop far outside the view gives column numbers that would
        // not fit an index.
        for (double c = std::max(begin, static_cast<double>(from_column));
             c < std::min(end, static_cast<double>(to_column)); ++c) {
            Extent& column = speeds[static_cast<std::size_t>(c)];
            // Measured columns are left as they are. The zeros in the empty ones make draw_track
            // run along the bottom during the stop, where a join would otherwise lead straight
            // across it.
            if (!column.has_value())
                column.add(0.0f);
        }
    }
}

QColor colour_of(std::size_t record)
{
    static const std::array<QColor, 6> colours{QColor(31, 119, 180), QColor(214, 39, 40),  QColor(44, 160, 44),
                                               QColor(148, 103, 189), QColor(255, 127, 14), QColor(23, 190, 207)};
    // The colours repeat from the seventh record on.
    return colours[record % colours.size()];
}

Layout layout_of(const Chart& chart, const QRect& area)
{
    // The height of one summary line. paint_chart spaces its lines by the same font height + 4, so
    // both places must change together or the summaries run into the speed plot.
    const int line = QFontMetrics(QFont()).height() + 4;
    const int top = area.top() + 8 + line * static_cast<int>(chart.records.size());
    const int bottom = area.bottom() - axis_height;
    // What remains is split evenly. With an area 600 px high at the origin, one record and a line
    // of 20 px, top is 28, bottom 559 and each plot (559 - 28 - 30) / 2 = 250 px high. The minimum
    // of 20 keeps later divisions sound, even if the plots then outgrow a tiny area.
    const int height = std::max(20, (bottom - top - panel_gap) / 2);
    const QRect speed(area.left() + margin_left, top, std::max(20, area.width() - margin_left - margin_right), height);
    // Both plots have the same left edge and width, so a time has the same x in both. Markers,
    // steps and the crosshair rely on this.
    return {speed, QRect(speed.left(), speed.bottom() + panel_gap, speed.width(), height)};
}

void paint_chart(QPainter& painter, const QRect& area, const Chart& chart, const View& view,
                 std::optional<QPoint> crosshair)
{
    painter.fillRect(area, Qt::white);
    const Layout layout = layout_of(chart, area);
    const int line = painter.fontMetrics().height() + 4;
    for (std::size_t r = 0; r < chart.records.size(); ++r) {
        const int y = area.top() + 4 + line * static_cast<int>(r);
        painter.fillRect(QRect(area.left() + 8, y + 3, 14, line - 8), colour_of(r));
        painter.setPen(Qt::black);
        painter.drawText(QRect(area.left() + 28, y, area.width() - 36, line), Qt::AlignVCenter | Qt::AlignLeft,
                         summary_of(*chart.records[r], painter.fontMetrics(), area.width() - 36, chart.journal.climbing));
    }
    // A track for each stretch of each record, in its record's colour.
    std::vector<std::vector<Extent>> speeds, lengths;
    // Stretches of all records go into one flat list of tracks, and this leads from a track back
    // to its record for the colour.
    std::vector<std::size_t> record_of;
    for (std::size_t r = 0; r < chart.records.size(); ++r)
        for (const Record::Stretch& stretch : chart.records[r]->stretches()) {
            speeds.push_back(reduce(stretch.speed, view, layout.speed.width()));
            // Must come before value_range, so that the scale is taken from the same columns that
            // are drawn.
            stand_still_in_stops(speeds.back(), chart.journal.set_points, view);
            lengths.push_back(reduce(stretch.length, view, layout.length.width()));
            record_of.push_back(r);
        }
    Range speed_range = value_range(speeds, true);
    // The set-points in view are on the scale too.
    for (const SetPoint& set : chart.journal.set_points)
        if (set.time_ms <= view.to_ms && !set.ended && set.speed > speed_range.high * 0.95)
            speed_range.high = set.speed * 1.05;
    const Range length_range = value_range(lengths, false);
    draw_value_axis(painter, layout.speed, speed_range, QStringLiteral("speed (m/min)"));
    draw_value_axis(painter, layout.length, length_range, QStringLiteral("length (m)"));
    draw_time_axis(painter, layout.speed, layout.length, view, chart.elapsed_from_ms);
    // The order of these calls is the stacking. The step bands are filled solid, so they must come
    // before the markers, set-points and tracks or they would cover them.
    draw_steps(painter, chart.journal.steps, view, layout);
    draw_markers(painter, chart.journal.markers, view, layout);
    painter.save();
    painter.setClipRect(layout.speed);
    draw_set_points(painter, chart.journal.set_points, view, speed_range, layout.speed);
    painter.restore();
    painter.save();
    for (std::size_t track = 0; track < speeds.size(); ++track) {
        // The clip changes with each plot, so a line that leaves its scale does not run into the
        // other plot or the labels.
        painter.setClipRect(layout.speed);
        draw_track(painter, speeds[track], speed_range, layout.speed, colour_of(record_of[track]));
        painter.setClipRect(layout.length);
        draw_track(painter, lengths[track], length_range, layout.length, colour_of(record_of[track]));
    }
    painter.restore();
    if (crosshair)
        draw_crosshair(painter, chart, view, layout, *crosshair);
}

namespace {

// Shared by painting and by the choice of labels, so both work with the same slot width.
QRect bars_plot(const QRect& local)
{
    return QRect(margin_left, 8, std::max(20, local.width() - margin_left - margin_right),
                 std::max(20, local.height() - 8 - axis_height));
}

// Used for measuring as well as drawing, so the widths found in labelled_bars are those of the
// text painted.
QString bar_value_text(double value)
{
    return QString::number(value, 'f', value >= 100 ? 0 : 1);
}

}  // namespace

std::vector<std::size_t> labelled_bars(const Bars& bars, const QFontMetrics& metrics, int width)
{
    if (bars.bars.empty())
        return {};
    // The height of 200 is arbitrary here, as only the plot's width is used.
    const QRect plot = bars_plot(QRect(0, 0, width, 200));
    const double slot = static_cast<double>(plot.width()) / static_cast<double>(bars.bars.size());
    int widest = 1;
    for (const Bar& bar : bars.bars)
        widest = std::max({widest, metrics.horizontalAdvance(bar.label) + 8,
                           metrics.horizontalAdvance(bar_value_text(bar.value)) + 8});
    // The widest text decides how many slots one label needs: 60 bars on 600 px have slots of 10
    // px, and a text of 45 px gives every fifth bar a label. The result is at least 1, which the
    // remainder and the loop below need.
    const auto every = static_cast<std::size_t>(std::ceil(widest / slot));
    // Counted from the current bar, so that it is always among them.
    const std::size_t from = bars.current.value_or(0) % every;
    std::vector<std::size_t> labelled;
    for (std::size_t i = from; i < bars.bars.size(); i += every)
        labelled.push_back(i);
    return labelled;
}

void paint_bars(QPainter& painter, const QRect& area, const Bars& bars)
{
    painter.save();
    // draw_value_axis places its labels and title from the painter's origin, so the origin moves
    // to the area's corner and the rest is laid out from 0, 0.
    painter.translate(area.topLeft());
    const QRect local(0, 0, area.width(), area.height());
    painter.fillRect(local, Qt::white);
    const QFontMetrics metrics = painter.fontMetrics();
    const QRect plot = bars_plot(local);
    double high = 0;
    for (const Bar& bar : bars.bars)
        high = std::max(high, bar.value);
    // Room above the highest bar for its value.
    const Range range{0, high > 0 ? high * 1.15 : 1};
    draw_value_axis(painter, plot, range, bars.title);
    if (!bars.bars.empty()) {
        const double slot = static_cast<double>(plot.width()) / static_cast<double>(bars.bars.size());
        for (std::size_t i = 0; i < bars.bars.size(); ++i) {
            const double left = plot.left() + slot * static_cast<double>(i);
            const double top = y_of(bars.bars[i].value, range, plot);
            // A bar fills the middle 70 % of its slot, which leaves 15 % free on each side.
            const QRectF bar(left + slot * 0.15, top, slot * 0.7, plot.bottom() - top);
            painter.fillRect(bar, colour_of(bars.marked == i ? 1 : 0));
        }
        painter.setPen(Qt::black);
        for (const std::size_t i : labelled_bars(bars, metrics, local.width())) {
            const double middle = plot.left() + slot * (static_cast<double>(i) + 0.5);
            const double top = y_of(bars.bars[i].value, range, plot);
            // The text box may be wider than the slot, so a long label is centred on its bar
            // without being squeezed. Neighbouring labels stay apart because labelled_bars has
            // left out enough of them.
            const double wide = std::max(slot, 200.0);
            painter.drawText(QRectF(middle - wide / 2, plot.bottom() + 4, wide, metrics.height()),
                             Qt::AlignHCenter | Qt::AlignTop, bars.bars[i].label);
            painter.drawText(QRectF(middle - wide / 2, top - metrics.height() - 2, wide, metrics.height()),
                             Qt::AlignHCenter | Qt::AlignBottom, bar_value_text(bars.bars[i].value));
        }
    }
    painter.restore();
}

void save_picture(const QString& path, const QSize& size, const Chart& chart, const View& view)
{
    const QString ending = QFileInfo(path).suffix().toLower();
    // The ending is checked before the file is opened, so a wrong one creates nothing on the disk.
    if (ending != QLatin1String("png") && ending != QLatin1String("svg") && ending != QLatin1String("pdf"))
        throw std::invalid_argument(path.toStdString() + ": a picture ends in .png, .svg or .pdf");
    // Opening first means that a place that cannot be written to is reported before the time for
    // drawing is spent.
    PictureFile file(path);
    // Drawn and encoded in memory first: libpng would add a line of its own
    // to a write that fails, and the file gets the whole picture or nothing.
    const QRect area(QPoint(0, 0), size);
    QBuffer encoded;
    encoded.open(QIODevice::WriteOnly);
    bool made = false;
    if (ending == QLatin1String("png")) {
        QImage image(size, QImage::Format_RGB32);
        if (image.isNull())
            throw std::runtime_error("cannot make a " + std::to_string(size.width()) + "x"
                                     + std::to_string(size.height()) + " picture: not enough memory");
        QPainter painter(&image);
        paint_chart(painter, area, chart, view);
        // The painter must let go of the image before it is encoded.
        painter.end();
        made = image.save(&encoded, "PNG");
    } else if (ending == QLatin1String("svg")) {
        QSvgGenerator svg;
        svg.setOutputDevice(&encoded);
        svg.setSize(size);
        svg.setViewBox(area);
        svg.setTitle(QStringLiteral("Tovrane climb record"));
        QPainter painter(&svg);
        paint_chart(painter, area, chart, view);
        // The SVG and PDF writers complete their output when the painter ends, so its result tells
        // whether the picture was made, and the buffer is whole only after it.
        made = painter.end();
    } else {
        QPdfWriter pdf(&encoded);
        // At 72 dots per inch one unit of the painter is one point, so a size of 1200 x 800 makes
        // a page of 1200 x 800 points. With the margins at zero the area covers the page exactly.
        pdf.setResolution(72);
        pdf.setPageSize(QPageSize(QSizeF(size), QPageSize::Point));
        pdf.setPageMargins(QMarginsF());
        QPainter painter(&pdf);
        paint_chart(painter, area, chart, view);
        made = painter.end();
    }
    file.finish(made, encoded.data());
}

}  // namespace plot
