// tovrane-plot: reading records, the reduction for drawing, pictures without
// a display, following a growing record, and the window's zoom and pan.

#include "plot/chart.hpp"
#include "plot/plot_window.hpp"
#include "plot/record.hpp"
#include "protocol/protocol.hpp"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QSvgGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <ctime>
#include <sys/resource.h>
#include <memory>

namespace {

constexpr const char* header = "time,speed_m_min,length_m\n";

void write_file(const QString& path, const QByteArray& text, QIODevice::OpenMode mode = QIODevice::WriteOnly)
{
    QFile file(path);
    if (!file.open(mode) || file.write(text) != text.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

// Rows one second apart from 2026-12-16 10:00:00 UTC, speed 12 except where `spike_at` is.
QByteArray rows(int count, int spike_at = -1, int first = 0)
{
    QByteArray text;
    for (int i = first; i < first + count; ++i)
        text += QStringLiteral("2026-12-16T10:%1:%2.000Z,%3,%4\n")
                    .arg(i / 60, 2, 10, QLatin1Char('0'))
                    .arg(i % 60, 2, 10, QLatin1Char('0'))
                    .arg(i == spike_at ? "19.7" : "12.0")
                    .arg(i * 0.2, 0, 'f', 1)
                    .toLatin1();
    return text;
}

struct Ran {
    int exit_code;
    QString err;
};

// `largest_file`: the most a file of the process may hold, as a full card
// leaves it; 0 for no bound.
Ran plot_program(const QStringList& arguments, rlim_t largest_file = 0)
{
    QProcess process;
    if (largest_file)
        process.setChildProcessModifier([largest_file] {
            const rlimit bound{largest_file, largest_file};
            ::setrlimit(RLIMIT_FSIZE, &bound);
            ::signal(SIGXFSZ, SIG_IGN);  // a write past it fails, EFBIG, and the process goes on
        });
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* variable : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        environment.remove(variable);
    // As a desktop session has it; Qt warns without one.
    static const QTemporaryDir runtime;
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(TOVRANE_PLOT_PATH), arguments);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return {-1, "did not end"};
    }
    return {process.exitCode(), QString::fromLocal8Bit(process.readAllStandardError())};
}

plot::Chart chart_of(const QString& path)
{
    plot::Chart chart;
    chart.records.push_back(std::make_unique<plot::Record>(path));
    return chart;
}

}  // namespace

class PlotTest : public QObject {
    Q_OBJECT

private slots:
    void records_are_read_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("samples");
        QTest::addColumn<int>("gaps");
        QTest::addColumn<int>("skipped");
        QTest::addColumn<int>("first_skipped_line");
        QTest::newRow("a good record") << header + rows(3) << 3 << 0 << 0 << 0;
        QTest::newRow("a row that does not parse, in the middle")
            << header + rows(2) + "2026-12-16T10:00:02.000Z,12.0\n" + "garbage\n" + rows(1, -1, 3) << 3 << 0 << 2 << 4;
        QTest::newRow("empty fields are gaps") << QByteArray(header) + "2026-12-16T10:00:00.000Z,,\n" + rows(1, -1, 1)
                                               << 2 << 1 << 0 << 0;
        QTest::newRow("a partial last line is left for later") << header + rows(2) + "2026-12-16T10:00:02.0" << 2 << 0
                                                               << 0 << 0;
        QTest::newRow("CRLF line ends") << QByteArray(header).replace("\n", "\r\n") + rows(2).replace("\n", "\r\n") << 2
                                        << 0 << 0 << 0;
    }

    void records_are_read()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, samples);
        QFETCH(int, gaps);
        QFETCH(int, skipped);
        QFETCH(int, first_skipped_line);
        QTemporaryDir dir;
        const QString path = dir.filePath("climb.csv");
        write_file(path, text);
        const plot::Record record(path);
        QCOMPARE(record.speed().size(), std::size_t(samples));
        QCOMPARE(record.length().size(), std::size_t(samples));
        int nan = 0;
        for (std::size_t i = 0; i < record.speed().size(); ++i)
            nan += std::isnan(record.speed().value(i));
        QCOMPARE(nan, gaps);
        QCOMPARE(record.skipped(), skipped);
        QCOMPARE(record.first_skipped_line(), first_skipped_line);
        if (samples > 0) {
            std::int64_t first = 0;
            QVERIFY(plot::parse_utc_time("2026-12-16T10:00:00.000Z", first));
            QCOMPARE(record.speed().time(0), first);
        }
    }

    void a_partial_line_is_read_once_it_is_whole()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("climb.csv");
        write_file(path, header + rows(1) + "2026-12-16T10:00:01.0");
        plot::Record record(path);
        QCOMPARE(record.speed().size(), std::size_t{1});
        write_file(path, "00Z,13.5,0.2\n", QIODevice::Append);
        QVERIFY(record.read_more());
        QCOMPARE(record.speed().size(), std::size_t{2});
        QCOMPARE(record.speed().value(1), 13.5f);
        QCOMPARE(record.skipped(), 0);
    }

    // A watch that lost its device writes no rows until it is back: the chart shows a gap, not a line.
    void rows_that_stopped_coming_leave_a_gap()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("climb.csv");
        write_file(path, header + rows(10) + rows(10, -1, 300));
        const plot::Record record(path);
        QCOMPARE(record.rows(), 20);
        QCOMPARE(record.speed().size(), std::size_t{21});
        QVERIFY(std::isnan(record.speed().value(10)) && std::isnan(record.length().value(10)));
        const std::vector<plot::Extent> columns
            = plot::reduce(record.speed(), {record.speed().time(0), record.speed().time(20) + 1}, 100);
        int gaps = 0;
        for (const plot::Extent& column : columns)
            gaps += column.gap;
        QCOMPARE(gaps, 1);
    }

    // Whole chunks come from their summaries: every range agrees with the samples themselves.
    void an_extent_is_that_of_exactly_its_samples()
    {
        plot::Series series;
        std::uint32_t state = 12345;
        auto next = [&] { return state = state * 1103515245u + 12345u; };
        for (int i = 0; i < 3000; ++i)
            series.append(i * 1000, static_cast<float>(next() % 1000));
        for (int trial = 0; trial < 2000; ++trial) {
            std::size_t from = next() % series.size();
            std::size_t to = next() % (series.size() + 1);
            if (from > to)
                std::swap(from, to);
            plot::Extent expected;
            for (std::size_t i = from; i < to; ++i)
                expected.add(series.value(i));
            const plot::Extent got = series.extent(from, to);
            QVERIFY2(got.has_value() == expected.has_value()
                         && (!got.has_value() || (got.min == expected.min && got.max == expected.max)),
                     qPrintable(QString("samples %1 to %2").arg(from).arg(to)));
        }
        // A range that ends one sample short of a chunk's end, over samples
        // that rise: the chunk's summary would bring in the next, the highest.
        plot::Series rising;
        for (int i = 0; i < 3000; ++i)
            rising.append(i * 1000, static_cast<float>(i));
        for (std::size_t end = plot::Series::chunk; end <= rising.size(); end += plot::Series::chunk)
            for (const std::size_t from : {std::size_t{0}, end - plot::Series::chunk, end - 3})
                QCOMPARE(rising.extent(from, end - 1).max, static_cast<float>(end - 2));
    }

    // A view that starts within the record: its first column holds only the samples in it.
    void the_reduction_starts_at_the_view()
    {
        plot::Series series;
        for (int i = 0; i < 1000; ++i)
            series.append(i * 1000, i < 500 ? 99.0f : 1.0f);
        const std::vector<plot::Extent> columns = plot::reduce(series, {600000, 700000}, 10);
        QCOMPARE(columns.front().max, 1.0f);
        QCOMPARE(columns.front().min, 1.0f);
    }

    // In Berlin, 2026-10-25 ends daylight saving: day ticks stay on local midnight
    // either side of it, and an hour's ticks are labelled in local time, not UTC.
    void time_ticks_are_local_also_across_daylight_saving()
    {
        const QByteArray zone = qgetenv("TZ");
        qputenv("TZ", "Europe/Berlin");
        tzset();
        const auto at = [](const char* utc) { return QDateTime::fromString(utc, Qt::ISODate).toMSecsSinceEpoch(); };
        const std::vector<plot::TimeTick> days = plot::time_ticks({at("2026-10-20T12:00:00Z"), at("2026-10-30T12:00:00Z")}, 1000);
        QVERIFY(days.size() >= 5);
        for (const plot::TimeTick& tick : days)
            QVERIFY2(QDateTime::fromMSecsSinceEpoch(tick.time_ms).time() == QTime(0, 0),
                     qPrintable(QDateTime::fromMSecsSinceEpoch(tick.time_ms).toString(Qt::ISODate)));
        const std::vector<plot::TimeTick> hours = plot::time_ticks({at("2026-12-16T09:30:00Z"), at("2026-12-16T15:30:00Z")}, 600);
        QCOMPARE(hours.front().label, QString("11:00"));  // 10:00 UTC
        if (zone.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", zone);
        tzset();
    }

    // A pause under ten seconds is no gap, however many steps it is.
    void a_short_pause_is_no_gap()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("climb.csv");
        write_file(path, header + rows(10) + rows(10, -1, 17));  // 8 s without a row, 8 steps
        const plot::Record record(path);
        QCOMPARE(record.speed().size(), std::size_t{20});
    }

    // A workout run samples every 5 s, each row a millisecond or so late on
    // its slot. A Pause of 3 s and the Resume's Start cost two slots: the row
    // after it comes three steps on, and the climb goes on as one line.
    void a_pause_is_a_gap_by_whole_steps_data()
    {
        QTest::addColumn<QByteArray>("after_the_pause");
        QTest::addColumn<bool>("gap");
        QTest::newRow("two slots lost, a millisecond late") << QByteArray("2026-12-17T23:24:49.248Z") << false;
        QTest::newRow("three slots lost") << QByteArray("2026-12-17T23:24:54.248Z") << true;
    }

    void a_pause_is_a_gap_by_whole_steps()
    {
        QFETCH(QByteArray, after_the_pause);
        QFETCH(bool, gap);
        QTemporaryDir dir;
        const QString path = dir.filePath("record.csv");
        write_file(path, header + QByteArray("2026-12-17T23:24:29.247Z,4.0,0.2\n2026-12-17T23:24:34.247Z,4.0,0.6\n")
                             + after_the_pause + ",4.0,1.2\n");
        const plot::Record record(path);
        QCOMPARE(record.speed().size(), std::size_t(gap ? 4 : 3));
        QCOMPARE(std::isnan(record.speed().value(2)), gap);
    }

    void times_are_read_in_iso_8601_with_any_offset_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("read");
        QTest::addColumn<qint64>("from_utc_ms");  // after 2026-12-16T10:00:00Z
        QTest::newRow("tovrane-ctl's own") << "2026-12-16T10:00:00.250Z" << true << qint64(250);
        QTest::newRow("without a fraction") << "2026-12-16T10:00:01Z" << true << qint64(1000);
        QTest::newRow("microseconds") << "2026-12-16T10:00:00.123456Z" << true << qint64(123);
        QTest::newRow("an hour east") << "2026-12-16T11:00:00.000+01:00" << true << qint64(0);
        QTest::newRow("five hours west, no colon") << "2026-12-16T05:30:00-0430" << true << qint64(0);
        QTest::newRow("no zone") << "2026-12-16T10:00:00.000" << false << qint64(0);
        QTest::newRow("a bad offset") << "2026-12-16T10:00:00+1:00" << false << qint64(0);
        QTest::newRow("an empty fraction") << "2026-12-16T10:00:00.Z" << false << qint64(0);
    }

    void times_are_read_in_iso_8601_with_any_offset()
    {
        QFETCH(QString, text);
        QFETCH(bool, read);
        QFETCH(qint64, from_utc_ms);
        std::int64_t ms = 0;
        QCOMPARE(plot::parse_utc_time(text.toStdString(), ms), read);
        if (read)
            QCOMPARE(ms - QDateTime::fromString("2026-12-16T10:00:00.000Z", Qt::ISODateWithMs).toMSecsSinceEpoch(),
                     from_utc_ms);
    }

    // After a gap the first sample is no lone dot: it is joined on to the next.
    void the_first_sample_after_a_gap_joins_the_next()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("climb.csv");
        // One sample a second for 100 s, then none for 500 s, then 5 more, each a whole column apart.
        write_file(path, header + rows(100) + rows(5, -1, 600).replace(",12.0,", ",3.0,"));
        const plot::Chart chart = chart_of(path);
        const QSize size(1200, 800);
        QImage image(size, QImage::Format_RGB32);
        QPainter painter(&image);
        const plot::View view{chart.records[0]->speed().time(0) - 1000, chart.records[0]->speed().time(105) + 1000};
        plot::paint_chart(painter, QRect(QPoint(), size), chart, view);
        painter.end();
        const plot::Layout layout = plot::layout_of(chart, QRect(QPoint(), size));
        auto x_of = [&](std::int64_t t) {
            return layout.speed.left() + static_cast<int>(static_cast<double>(t - view.from_ms) / view.span() * layout.speed.width());
        };
        // The track's blue, also where antialiasing lightens a slanted line.
        auto track_in_column = [&](int x) {
            for (int y = layout.speed.top() + 1; y < layout.speed.bottom(); ++y) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.blue() - pixel.red() > 40)
                    return true;
            }
            return false;
        };
        const std::int64_t first_after = chart.records[0]->speed().time(101);
        QVERIFY2(!track_in_column(x_of(first_after - 250000)), "the gap is drawn across");
        QVERIFY2(track_in_column((x_of(first_after) + x_of(first_after + 1000)) / 2),
                 "the first sample after the gap is not joined to the next");
    }

    // A board's clock set back while it recorded: the rows from there on are
    // a stretch of their own, each in time order, drawn apart.
    void rows_whose_clock_went_back_are_a_stretch_of_their_own()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("climb.csv");
        // 10:00:00 to 10:00:59 at 12 m/min, then the clock back at 10:00:10, 20 rows at 3 m/min.
        write_file(path, header + rows(60) + rows(20, -1, 10).replace(",12.0,", ",3.0,"));
        const plot::Chart chart = chart_of(path);
        const plot::Record& record = *chart.records[0];
        QCOMPARE(record.rows(), 80);
        QCOMPARE(record.stretches().size(), std::size_t{2});
        QCOMPARE(record.stretches()[0].speed.size(), std::size_t{60});
        QCOMPARE(record.stretches()[1].speed.size(), std::size_t{20});
        const std::int64_t start = record.stretches()[0].speed.time(0);
        QCOMPARE(record.stretches()[1].speed.time(0), start + 10000);

        const QSize size(1200, 800);
        QImage image(size, QImage::Format_RGB32);
        QPainter painter(&image);
        const plot::View view{start - 1000, start + 60000};
        plot::paint_chart(painter, QRect(QPoint(), size), chart, view);
        painter.end();
        const plot::Layout layout = plot::layout_of(chart, QRect(QPoint(), size));
        auto x_of = [&](std::int64_t t) {
            return layout.speed.left() + static_cast<int>(static_cast<double>(t - view.from_ms) / view.span() * layout.speed.width());
        };
        // The rows where the track's blue is in a column.
        auto track_rows = [&](std::int64_t t) {
            QList<int> found;
            for (int y = layout.speed.top() + 1; y < layout.speed.bottom(); ++y) {
                const QColor pixel = image.pixelColor(x_of(t), y);
                if (pixel.blue() - pixel.red() > 40)
                    found.append(y);
            }
            return found;
        };
        const QList<int> both = track_rows(start + 20500);
        QVERIFY2(!both.isEmpty() && both.last() - both.first() > layout.speed.height() / 3,
                 "where the two stretches overlap, both are drawn");
        const QList<int> first_only = track_rows(start + 45500);
        QVERIFY2(!first_only.isEmpty() && first_only.last() - first_only.first() < 6,
                 "a line is drawn from the first stretch's end back to the second's start");
    }

    void the_summary_fits_a_narrow_window()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("a-record-with-a-long-name-from-the-climbing-hall.csv");
        write_file(path, header + rows(3000));
        const plot::Chart chart = chart_of(path);
        QImage image(800, 600, QImage::Format_RGB32);
        QPainter painter(&image);
        plot::paint_chart(painter, image.rect(), chart, plot::whole_view(chart));
        painter.end();
        // Nothing of the summary's text reaches the right edge.
        const int line = QFontMetrics(QFont()).height();
        for (int y = 4; y < 4 + line; ++y)
            for (int x = image.width() - 8; x < image.width(); ++x)
                QVERIFY2(image.pixelColor(x, y) == Qt::white, qPrintable(QString("ink at %1,%2").arg(x).arg(y)));
        // The painter clips what does not fit: the line itself is made to fit,
        // its end (what was climbed) whole.
        const QFontMetrics metrics{QFont()};
        const QString summary = plot::summary_of(*chart.records[0], metrics, image.width() - 36);
        QVERIFY2(metrics.horizontalAdvance(summary) <= image.width() - 36, qPrintable(summary));
        QVERIFY2(summary.endsWith("; climbed 599.8 m"), qPrintable(summary));
    }

    // The desktop entry starts it with no terminal: a file it cannot draw is said in a window too.
    void without_a_terminal_a_file_it_cannot_draw_is_said_in_a_window()
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(TOVRANE_PLOT_PATH), {QString(TOVRANE_SOURCE_FILE)});
        QVERIFY(process.waitForStarted(5000));
        // Standard error says it at once; the message box then waits for the person.
        QString said;
        QTRY_VERIFY_WITH_TIMEOUT((said += QString::fromLocal8Bit(process.readAllStandardError())).contains("not a record"),
                                 5000);
        // waitForFinished() is false for a process that has already ended, too.
        QVERIFY2(process.state() == QProcess::Running && !process.waitForFinished(1500),
                 "it ended without showing the message");
        process.kill();
        process.waitForFinished();
    }

    void a_picture_saved_without_an_ending_takes_the_chosen_type()
    {
        QCOMPARE(plot::with_chosen_ending("saved-view", "PNG (*.png)"), QString("saved-view.png"));
        QCOMPARE(plot::with_chosen_ending("/tmp/saved-view", "PDF (*.pdf)"), QString("/tmp/saved-view.pdf"));
        QCOMPARE(plot::with_chosen_ending("view.svg", "PNG (*.png)"), QString("view.svg"));
    }

    void a_file_that_is_not_a_record_is_refused()
    {
        QTemporaryDir dir;
        const QString other = dir.filePath("notes.csv");
        write_file(other, "time,speed,length\n");
        QVERIFY_THROWS_EXCEPTION(plot::NotARecord, plot::Record{other});
        QVERIFY_THROWS_EXCEPTION(plot::NotARecord, plot::Record{dir.filePath("missing.csv")});
    }

    void reduction_keeps_a_single_spike_and_a_gap()
    {
        plot::Series series;
        constexpr int n = 1000000;
        series.reserve(n);
        for (int i = 0; i < n; ++i)
            series.append(i * 1000LL, i == 777777 ? 19.7f : i == 333333 ? float(plot::no_value) : 12.0f);
        const std::vector<plot::Extent> columns = plot::reduce(series, {0, n * 1000LL}, 1000);
        int spiked = 0;
        int gapped = 0;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            spiked += columns[c].max == 19.7f;
            gapped += columns[c].gap;
            QVERIFY(columns[c].has_value());
            QCOMPARE(columns[c].min, 12.0f);
        }
        QCOMPARE(spiked, 1);
        QVERIFY(columns[777].max == 19.7f);
        QCOMPARE(gapped, 1);
        QVERIFY(columns[333].gap);
        // Zoomed far in, on the gap alone: one column holds it, and nothing else.
        const std::vector<plot::Extent> near_gap = plot::reduce(series, {333330000, 333336000}, 6);
        QVERIFY(!near_gap[3].has_value() && near_gap[3].gap);
        QVERIFY(near_gap[2].has_value() && !near_gap[2].gap);
    }

    void pictures_without_a_display_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QByteArray>("starts_with");
        QTest::newRow("png") << "png" << QByteArray("\x89PNG");
        QTest::newRow("svg") << "svg" << QByteArray("<?xml");
        QTest::newRow("pdf") << "pdf" << QByteArray("%PDF");
    }

    void pictures_without_a_display()
    {
        QFETCH(QString, ending);
        QFETCH(QByteArray, starts_with);
        QTemporaryDir dir;
        const QString record = dir.filePath("climb.csv");
        write_file(record, header + rows(600));
        const QString picture = dir.filePath("climb." + ending);
        const Ran ran = plot_program({"--output", picture, "--size", "640x480", record});
        QCOMPARE(ran.err, QString());
        QCOMPARE(ran.exit_code, 0);
        QFile file(picture);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.read(starts_with.size()) == starts_with);
        if (ending == "png")
            QCOMPARE(QImage(picture).size(), QSize(640, 480));
    }

    void a_picture_that_cannot_be_written_says_why_in_one_line_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<bool>("full");
        QTest::addColumn<QString>("why");
        for (const char* ending : {"png", "svg", "pdf"}) {
            QTest::addRow("%s, a folder that is not there", ending) << ending << false << "No such file or directory";
            QTest::addRow("%s, a full disk", ending) << ending << true << "No space left on device";
        }
    }

    void a_picture_that_cannot_be_written_says_why_in_one_line()
    {
        QFETCH(QString, ending);
        QFETCH(bool, full);
        QFETCH(QString, why);
        QTemporaryDir dir;
        const QString record = dir.filePath("climb.csv");
        write_file(record, header + rows(60));
        const QString picture = dir.filePath(full ? "full." + ending : "gone/climb." + ending);
        if (full)
            QVERIFY(QFile::link("/dev/full", picture));
        const Ran ran = plot_program({"--output", picture, record});
        QCOMPARE(ran.exit_code, 1);
        QCOMPARE(ran.err, "tovrane-plot: cannot write " + picture + ": " + why + "\n");
    }

    // A picture that fails half-way leaves the one there before as it was, and nothing of its own.
    void a_picture_that_fails_leaves_the_one_before_data()
    {
        QTest::addColumn<QString>("ending");
        for (const char* ending : {"png", "svg", "pdf"})
            QTest::newRow(ending) << ending;
    }

    void a_picture_that_fails_leaves_the_one_before()
    {
        QFETCH(QString, ending);
        QTemporaryDir dir;
        const QString record = dir.filePath("climb.csv");
        write_file(record, header + rows(600));
        const QString picture = dir.filePath("climb." + ending);
        write_file(picture, "the picture before");
        const Ran ran = plot_program({"--output", picture, record}, 2000);
        QCOMPARE(ran.exit_code, 1);
        QCOMPARE(ran.err, "tovrane-plot: cannot write " + picture + ": File too large\n");
        QFile left(picture);
        QVERIFY(left.open(QIODevice::ReadOnly));
        QCOMPARE(left.readAll(), QByteArray("the picture before"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{"climb.csv", "climb." + ending}));
    }

    // The window needs a display, and a picture none: one line says so, not Qt's abort.
    void without_a_display_one_line_says_that_a_picture_needs_none()
    {
        QTemporaryDir dir;
        const QString record = dir.filePath("climb.csv");
        write_file(record, header + rows(10));
        const Ran ran = plot_program({record});
        QCOMPARE(ran.exit_code, 1);
        QCOMPARE(ran.err.count('\n'), 1);
        QVERIFY2(ran.err.startsWith("tovrane-plot: no display could be opened (DISPLAY is not set): --output FILE "
                                    "draws a picture without one"),
                 qPrintable(ran.err));
    }

    // The same record with and without one spike: the pictures differ, and only about where the spike is.
    void a_picture_shows_the_data()
    {
        QTemporaryDir dir;
        const QString plain = dir.filePath("plain.csv");
        const QString spiked = dir.filePath("spiked.csv");
        write_file(plain, header + rows(3000));
        write_file(spiked, header + rows(3000, 2000));
        QCOMPARE(plot_program({"--output", dir.filePath("plain.png"), plain}).exit_code, 0);
        QCOMPARE(plot_program({"--output", dir.filePath("spiked.png"), spiked}).exit_code, 0);
        const QImage a(dir.filePath("plain.png"));
        const QImage b(dir.filePath("spiked.png"));
        QCOMPARE(a.size(), QSize(1200, 800));
        int left = a.width();
        int right = -1;
        // The summary line differs too (its maximum): compare the plots only.
        const plot::Layout layout = plot::layout_of(chart_of(plain), QRect(QPoint(), a.size()));
        for (int y = layout.speed.top(); y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x)
                if (a.pixel(x, y) != b.pixel(x, y)) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
        QVERIFY2(right >= 0, "the spike does not show");
        // The view spans the record with 2 % of room at each end.
        const double at = layout.speed.left() + (2000.0 + 3000 / 50.0) / (2999 + 2 * 3000 / 50.0) * layout.speed.width();
        QVERIFY2(left >= at - 4 && right <= at + 4, qPrintable(QString("differs from x %1 to %2, the spike at %3")
                                                                   .arg(left).arg(right).arg(at)));
    }

    void values_that_are_no_numbers_are_skipped_rows()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("odd.csv");
        write_file(path, QByteArray(header) + "2026-12-16T10:00:00.000Z,inf,1.0\n2026-12-16T10:00:01.000Z,12.0,nan\n"
                             "2026-12-16T10:00:02.000Z,-inf,1.0\n" + rows(2, -1, 3));
        const plot::Record record(path);
        QCOMPARE(record.rows(), std::int64_t{2});
        QCOMPARE(record.skipped(), std::int64_t{3});
        QCOMPARE(record.first_skipped_line(), std::int64_t{2});
    }

    // The counter is one byte of 0.082 m: 20.9 m is followed by 0.0 as the climb goes on.
    void climbed_counts_the_length_counter_wrapping()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("long.csv");
        QByteArray text = header;
        // 85 s at 20 m/min: 28.3 m, read as a counter that wraps at 20.992 m.
        for (int s = 0; s <= 85; ++s)
            text += QStringLiteral("2026-12-16T10:%1:%2.000Z,20.0,%3\n")
                        .arg(s / 60, 2, 10, QLatin1Char('0'))
                        .arg(s % 60, 2, 10, QLatin1Char('0'))
                        .arg(std::fmod(s / 3.0, protocol::length_wrap_m), 0, 'f', 1)
                        .toLatin1();
        write_file(path, text);
        const plot::Record record(path);
        QVERIFY2(std::abs(record.climbed() - 85 / 3.0) < 0.2, qPrintable(QString::number(record.climbed())));
        // Drawn as counted: the length goes on up past the wrap, never dropping to 0.
        const plot::Series& length = record.length();
        for (std::size_t i = 1; i < length.size(); ++i)
            QVERIFY2(length.value(i) >= length.value(i - 1), qPrintable(QString::number(i)));
        QVERIFY2(std::abs(length.value(length.size() - 1) - 85 / 3.0) < 0.2,
                 qPrintable(QString::number(length.value(length.size() - 1))));

        // A fall of less than half the range is no wrap (a counter the
        // controller set back): it takes from what was climbed, and the
        // summary never says less than nothing.
        write_file(path, QByteArray(header) + "2026-12-16T10:00:00.000Z,0.0,10.0\n2026-12-16T10:00:01.000Z,0.0,7.0\n");
        const plot::Record fell(path);
        QVERIFY2(std::abs(fell.climbed() + 3) < 0.01, qPrintable(QString::number(fell.climbed())));
        const QString summary = plot::summary_of(fell, QFontMetrics(QFont()), 100000);
        QVERIFY2(summary.endsWith("; climbed 0.0 m"), qPrintable(summary));
    }

    // The header says the distance the run's summary says: a 10 s run at
    // 12 m/min with one sample 2 s after Start climbed 2.0 m, not the 0.0 m
    // of its one reading. A climb an hour before is another run's.
    void the_summary_says_the_runs_distance_from_its_journal()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("record.csv");
        write_file(path, QByteArray(header) + "2026-12-16T10:00:02.000Z,12.0,5.0\n");
        const plot::Record record(path);
        const plot::JournalEvents journal = plot::journal_events(
            "2026-12-16T09:00:00.000Z,tovrane-workout,speed,A0 02 14 C6 B1,A0 02 14 C6 B1,ok\n"
            "2026-12-16T09:00:00.100Z,tovrane-workout,start,A0 01 00 72 70,A0 01 00 72 70,ok\n"
            "2026-12-16T09:30:00.000Z,tovrane-workout,stop,A0 00 00 E2 71,A0 00 00 E2 71,ok\n"
            "2026-12-16T09:59:59.900Z,tovrane-workout,speed,A0 02 0C 87 70,A0 02 0C 87 70,ok\n"
            "2026-12-16T10:00:00.000Z,tovrane-workout,start,A0 01 00 72 70,A0 01 00 72 70,ok\n"
            "2026-12-16T10:00:10.000Z,tovrane-workout,stop,A0 00 00 E2 71,A0 00 00 E2 71,ok\n");
        const QString with_journal = plot::summary_of(record, QFontMetrics(QFont()), 100000, journal.climbing);
        QVERIFY2(with_journal.endsWith("; climbed 2.0 m"), qPrintable(with_journal));
        const QString alone = plot::summary_of(record, QFontMetrics(QFont()), 100000);
        QVERIFY2(alone.endsWith("; climbed 0.0 m"), qPrintable(alone));
    }

    // Bars too narrow for every label and value show every few, this
    // week's always among them; with room, all of them.
    void bars_label_the_current_one_however_narrow()
    {
        plot::Bars weeks{QStringLiteral("distance (m)"), {}, {}, std::size_t{50}};
        for (int w = 1; w <= 52; ++w)
            weeks.bars.push_back({QStringLiteral("2026-W%1").arg(w, 2, 10, QLatin1Char('0')), 123.4});
        const QFontMetrics metrics{QFont()};
        const std::vector<std::size_t> narrow = plot::labelled_bars(weeks, metrics, 600);
        QVERIFY2(narrow.size() > 1 && narrow.size() < weeks.bars.size(), qPrintable(QString::number(narrow.size())));
        QVERIFY(std::find(narrow.begin(), narrow.end(), std::size_t{50}) != narrow.end());
        QCOMPARE(plot::labelled_bars(weeks, metrics, 52 * 200).size(), weeks.bars.size());
    }

    // Paused from 5.5 s to 10.5 s with no sample: the speed runs along 0
    // there, not slanting from 12 before to 12 after; outside the samples'
    // span, and where a sample is, nothing is added.
    void a_pause_is_drawn_at_speed_0()
    {
        const std::int64_t t0 = 1'800'000'000'000;
        plot::Series speed;
        // A reading taken in the pause, of a wall still coming to rest, stays as read.
        for (const int s : {0, 1, 2, 3, 4, 5, 8, 11, 12, 13})
            speed.append(t0 + s * 1000, s == 8 ? 0.5f : 12.0f);
        const plot::View view{t0, t0 + 20000};
        std::vector<plot::Extent> columns = plot::reduce(speed, view, 20);
        const std::vector<plot::SetPoint> set_points{
            {t0, 12, false}, {t0 + 5500, 0, true}, {t0 + 10500, 12, false}, {t0 + 16000, 0, true}};
        plot::stand_still_in_stops(columns, set_points, view);
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const bool paused = c >= 6 && c <= 9 && c != 8;
            const bool sampled = c <= 5 || c == 8 || (c >= 11 && c <= 13);
            const float expected = paused ? 0.0f : c == 8 ? 0.5f : 12.0f;
            QCOMPARE(columns[c].has_value(), paused || sampled);
            if (columns[c].has_value())
                QCOMPARE(std::pair(columns[c].min, columns[c].max), std::pair(expected, expected));
        }
    }

    // One sample is said as one, two as samples.
    void the_summary_counts_its_samples()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("short.csv");
        write_file(path, QByteArray(header) + "2026-12-16T10:00:00.000Z,4.0,0.8\n");
        QVERIFY2(plot::summary_of(plot::Record(path), QFontMetrics(QFont()), 100000).contains(", 1 sample; "),
                 qPrintable(plot::summary_of(plot::Record(path), QFontMetrics(QFont()), 100000)));
        write_file(path, QByteArray(header) + "2026-12-16T10:00:00.000Z,4.0,0.8\n2026-12-16T10:00:05.000Z,4.0,1.1\n");
        QVERIFY2(plot::summary_of(plot::Record(path), QFontMetrics(QFont()), 100000).contains(", 2 samples; "),
                 qPrintable(plot::summary_of(plot::Record(path), QFontMetrics(QFont()), 100000)));
    }

    // A record rewritten shorter, as one that is rotated: read again from its start.
    void a_record_that_shrinks_is_read_again()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("climb.csv");
        write_file(path, header + rows(100));
        plot::Record record(path);
        QCOMPARE(record.rows(), std::int64_t{100});
        write_file(path, header + rows(5, -1, 500));
        QVERIFY(record.read_more());
        QCOMPARE(record.rows(), std::int64_t{5});
        QCOMPARE(record.speed().time(0),
                 QDateTime::fromString("2026-12-16T10:08:20.000Z", Qt::ISODateWithMs).toMSecsSinceEpoch());
    }

    // Emptied, as logrotate's copytruncate leaves it, and rewritten: the
    // record waits for its header, then reads on; so does one not there yet.
    void a_followed_record_that_is_emptied_or_not_there_waits_for_its_header()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("climb.csv");
        write_file(path, header + rows(100));
        plot::Record record(path);
        write_file(path, "");
        QVERIFY(record.read_more());
        QCOMPARE(record.rows(), std::int64_t{0});
        QVERIFY(!record.read_more());
        write_file(path, QByteArray(header).left(10));
        QVERIFY(!record.read_more());
        write_file(path, header + rows(3));
        QVERIFY(record.read_more());
        QCOMPARE(record.rows(), std::int64_t{3});

        const QString later = dir.filePath("later.csv");
        plot::Record awaited(later, plot::Record::AwaitHeader{});
        QVERIFY(!awaited.read_more());
        write_file(later, header + rows(4));
        QVERIFY(awaited.read_more());
        QCOMPARE(awaited.rows(), std::int64_t{4});
    }

    // Lengths of 5e15 left the value axis's v += step unchanged; they must draw, and end.
    void a_picture_of_huge_values_ends()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("huge.csv");
        QByteArray text = header;
        for (int s = 0; s < 10; ++s)
            text += QStringLiteral("2026-12-16T10:00:%1.000Z,12.0,5e15\n").arg(s, 2, 10, QLatin1Char('0')).toLatin1();
        write_file(path, text);
        QElapsedTimer took;
        took.start();
        QCOMPARE(plot_program({"--output", dir.filePath("huge.png"), path}).exit_code, 0);
        qInfo("drawn in %lld ms", static_cast<long long>(took.elapsed()));
    }

    void the_zoom_stays_between_a_second_and_twice_the_record()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("climb.csv");
        write_file(path, header + rows(600));
        const plot::Chart chart = chart_of(path);
        const plot::View whole = plot::whole_view(chart);
        plot::View view = whole;
        for (int notch = 0; notch < 200; ++notch)
            view = view.zoomed(1.25, view.from_ms + view.span() / 2, plot::widest_span(chart));
        QVERIFY(view.span() <= 2 * whole.span());
        QVERIFY(view.span() > whole.span());
        for (int notch = 0; notch < 400; ++notch)
            view = view.zoomed(0.8, view.from_ms + view.span() / 2, plot::widest_span(chart));
        QVERIFY(view.span() >= plot::narrowest_ms);
        QVERIFY(view.span() < 2 * plot::narrowest_ms);
    }

    // Sixty Monitor-all presses in two minutes: labels on three rows at most,
    // each marker's line drawn whether its label found room or not.
    void marker_labels_keep_to_three_rows()
    {
        plot::Chart chart;
        const std::int64_t start = 1797415200000;  // 2026-12-16 10:00 UTC
        for (int press = 0; press < 60; ++press)
            chart.journal.markers.push_back({start + press * 2000, "monitor-all", false});
        const QSize size(1200, 800);
        QImage image(size, QImage::Format_RGB32);
        QPainter painter(&image);
        const plot::View view = plot::whole_view(chart);
        plot::paint_chart(painter, QRect(QPoint(), size), chart, view);
        painter.end();
        const plot::Layout layout = plot::layout_of(chart, QRect(QPoint(), size));
        std::vector<int> marker_x;
        for (const plot::Marker& marker : chart.journal.markers)
            marker_x.push_back(layout.speed.left()
                               + static_cast<int>(static_cast<double>(marker.time_ms - view.from_ms) / view.span()
                                                  * layout.speed.width()));
        // Label ink in a row of labels, away from the markers' lines.
        const int line = QFontMetrics(QFont()).height();
        auto ink_in_row = [&](int row) {
            for (int y = layout.speed.top() + 2 + row * line; y < layout.speed.top() + 2 + (row + 1) * line; ++y)
                for (int x = layout.speed.left() + 1; x < layout.speed.right(); ++x) {
                    if (std::any_of(marker_x.begin(), marker_x.end(), [x](int at) { return std::abs(x - at) <= 1; }))
                        continue;
                    const QColor pixel = image.pixelColor(x, y);
                    if (pixel.blue() - pixel.red() > 20)
                        return true;
                }
            return false;
        };
        QVERIFY(ink_in_row(0) && ink_in_row(2));
        for (int row = 3; row < 8; ++row)
            QVERIFY2(!ink_in_row(row), qPrintable(QString("a label on row %1").arg(row + 1)));
        // Every marker's line, labelled or not, in the length plot too.
        for (const int x : marker_x) {
            bool drawn = false;
            for (int dx = -1; dx <= 1 && !drawn; ++dx)
                for (int y = layout.length.top() + 1; y < layout.length.bottom() && !drawn; ++y)
                    drawn = image.pixelColor(x + dx, y).blue() - image.pixelColor(x + dx, y).red() > 20;
            QVERIFY2(drawn, qPrintable(QString("no line at x %1").arg(x)));
        }
    }

    // A journal line a week before the climb does not squeeze the climb into a sliver.
    void the_view_spans_the_records_not_a_far_journal_line()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("climb.csv");
        write_file(path, header + rows(600));
        plot::Chart chart = chart_of(path);
        const plot::View alone = plot::whole_view(chart);
        chart.journal.markers.push_back({alone.from_ms - 7LL * 24 * 3600 * 1000, "start", false});
        const plot::View with_journal = plot::whole_view(chart);
        QCOMPARE(with_journal.from_ms, alone.from_ms);
        QCOMPARE(with_journal.to_ms, alone.to_ms);
    }

    // A program's journal as tovrane-ctl writes it: step lines before their
    // frames, a step that names only the speed, and a Stop whose read a second
    // signal cut short, left without its result.
    void a_journal_gives_markers_set_points_and_steps()
    {
        QTemporaryDir dir;
        const QString journal = dir.filePath("journal.csv");
        write_file(journal, "time,source,action,sent,received,result\n"
                            "2026-12-16T10:00:00.000Z,tovrane-ctl,remote,A0 05 01 72 B3,A0 05 01 72 B3,ok\n"
                            "2026-12-16T10:00:01.000Z,tovrane-ctl,step 1 warm-up,,,ok\n"
                            "2026-12-16T10:00:01.001Z,tovrane-ctl,angle,A0 03 0A 15 F1,A0 03 0A 15 F1,ok\n"
                            "2026-12-16T10:00:02.100Z,tovrane-ctl,speed,A0 02 06 80 F0,A0 02 06 80 F0,ok\n"
                            "2026-12-16T10:00:03.200Z,tovrane-ctl,start,A0 01 00 72 70,A0 01 00 72 70,ok\n"
                            "2026-12-16T10:00:04.300Z,tovrane-ctl,monitor-speed,C2 07 12 11,C2 07 01 52 30 0C,ok\n"
                            "2026-12-16T10:01:01.000Z,tovrane-ctl,step 2 push,,,ok\n"
                            "2026-12-16T10:01:01.001Z,tovrane-ctl,angle,A0 03 19 D8 B0,A0 03 19 D8 B0,ok\n"
                            "2026-12-16T10:01:02.100Z,tovrane-ctl,speed,A0 02 0E 46 F1,A0 02 0E 46 F1,ok\n"
                            "2026-12-16T10:02:01.000Z,tovrane-ctl,step 3 rest,,,ok\n"
                            "2026-12-16T10:02:01.001Z,tovrane-ctl,speed,A0 02 06 80 F0,,no reply\n"
                            "2026-12-16T10:02:03.000Z,tovrane-ctl,stop,A0 00 00 E2 71,A0 00 00 E2 71,ok\n"
                            // A later reading: the band ends at the Stop, not at the journal's last line.
                            "2026-12-16T10:04:00.000Z,tovrane-ctl,monitor-speed,C2 07 12 11,C2 07 00 93 F0 0C,ok\n");
        const plot::JournalEvents events = plot::read_journal(journal);
        QStringList markers;
        for (const plot::Marker& marker : events.markers)
            markers.append(marker.label + (marker.failed ? "!" : ""));
        QCOMPARE(markers, QStringList({"remote", "angle 10", "speed 6", "start", "angle 25", "speed 14", "speed 6!",
                                       "stop"}));
        const std::int64_t at = QDateTime::fromString("2026-12-16T10:00:00.000Z", Qt::ISODateWithMs).toMSecsSinceEpoch();
        QCOMPARE(events.set_points.size(), std::size_t{4});
        QCOMPARE(events.set_points[1].speed, 14);
        QCOMPARE(events.set_points[1].time_ms, at + 62100);
        QVERIFY(events.set_points[3].ended);
        QCOMPARE(events.steps.size(), std::size_t{3});
        QCOMPARE(events.steps[0].label, QString("warm-up 10°"));
        QCOMPARE(events.steps[1].label, QString("push 25°"));
        QCOMPARE(events.steps[2].label, QString("rest 25°"));  // it keeps the angle of the step before
        QCOMPARE(events.steps[1].from_ms, at + 61000);
        QCOMPARE(events.steps[1].to_ms, at + 121000);
        QCOMPARE(events.steps[2].to_ms, at + 123000);  // ended by the Stop
    }

    // A session that left no Stop (a process killed, a device that never came
    // back) ends its step and its set-point at the port's next connect or
    // close, not at the next run's first step; a Stop that never went out ends nothing.
    void a_session_ends_its_step_and_set_point_data()
    {
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<qint64>("step_ends_s");      // after 10:00:00
        QTest::addColumn<qint64>("set_point_ends_s");
        const QByteArray run = "2026-12-16T10:00:00.000Z,tovrane-ctl,connect,,,ok\n"
                               "2026-12-16T10:00:01.000Z,tovrane-ctl,step 1 push,,,ok\n"
                               "2026-12-16T10:00:01.001Z,tovrane-ctl,speed,A0 02 0E 46 F1,A0 02 0E 46 F1,ok\n";
        QTest::newRow("killed, then the next run's connect")
            << run + "2026-12-16T10:05:00.000Z,tovrane-ctl,connect,,,ok\n"
                     "2026-12-16T10:05:01.000Z,tovrane-ctl,step 1 push,,,ok\n"
            << qint64(300) << qint64(300);
        QTest::newRow("a lost device: a Stop that never went out, then the close")
            << run + "2026-12-16T10:02:00.000Z,tovrane-ctl,lost,,,the device was unplugged\n"
                     "2026-12-16T10:02:09.000Z,tovrane-ctl,stop,,,the device was lost\n"
                     "2026-12-16T10:02:10.000Z,tovrane-ctl,close,,,ok\n"
            << qint64(130) << qint64(130);
        QTest::newRow("a Stop sent, then the close")
            << run + "2026-12-16T10:01:00.000Z,tovrane-ctl,stop,A0 00 00 E2 71,A0 00 00 E2 71,ok\n"
                     "2026-12-16T10:01:01.100Z,tovrane-ctl,close,,,ok\n"
            << qint64(60) << qint64(60);
    }

    void a_session_ends_its_step_and_set_point()
    {
        QFETCH(QByteArray, lines);
        QFETCH(qint64, step_ends_s);
        QFETCH(qint64, set_point_ends_s);
        const plot::JournalEvents events = plot::journal_events(std::string_view(lines.constData(), lines.size()));
        const std::int64_t at = QDateTime::fromString("2026-12-16T10:00:00.000Z", Qt::ISODateWithMs).toMSecsSinceEpoch();
        QVERIFY(!events.steps.empty());
        QCOMPARE(events.steps.front().to_ms, at + step_ends_s * 1000);
        // The set-point of 14, then its end, and nothing more: the close after a Stop adds none.
        QCOMPARE(events.set_points.size(), std::size_t{2});
        QVERIFY(!events.set_points[0].ended);
        QVERIFY(events.set_points[1].ended);
        QCOMPARE(events.set_points[1].time_ms, at + set_point_ends_s * 1000);
    }

    // A watch or a program ended by Stop just after its last sample, or a
    // last step that began at the last sample: the Stop and the last step
    // band are in view to their end.
    void the_view_shows_how_the_run_ended_data()
    {
        QTest::addColumn<qint64>("band_from_s");  // after the first sample; -1: no program
        QTest::addColumn<qint64>("stop_s");
        QTest::newRow("a program's last step, to its Stop") << qint64(0) << qint64(150);
        QTest::newRow("a last step that begins at the last sample") << qint64(119) << qint64(150);
        QTest::newRow("a watch's Stop") << qint64(-1) << qint64(123);
    }

    void the_view_shows_how_the_run_ended()
    {
        QFETCH(qint64, band_from_s);
        QFETCH(qint64, stop_s);
        QTemporaryDir dir;
        const QString record = dir.filePath("climb.csv");
        write_file(record, header + rows(120));  // 10:00:00 to 10:01:59
        plot::Chart chart = chart_of(record);
        const std::int64_t at = chart.records[0]->speed().time(0);
        const std::int64_t stop_at = at + stop_s * 1000;
        if (band_from_s >= 0)
            chart.journal.steps.push_back({at + band_from_s * 1000, stop_at, "push 25°"});
        chart.journal.set_points = {{at, 18, false}, {stop_at, 0, true}};
        chart.journal.markers.push_back({stop_at, "stop", false});
        const plot::View view = plot::whole_view(chart);
        QVERIFY2(view.to_ms > stop_at, qPrintable(QString("the view ends %1 ms before the Stop").arg(stop_at - view.to_ms)));
    }

    // The commands before the first sample are in the first view (and Home's):
    // a watch started after them, or a program whose first sample came late in
    // its first step. A session of the journal before those, a week back or
    // more than 10 s before the run's first command, stretches nothing.
    void the_view_shows_how_the_run_began_data()
    {
        QTest::addColumn<qint64>("first_step_s");  // before the first sample; -1: no program
        QTest::newRow("a watch after the commands") << qint64(-1);
        QTest::newRow("a program's first sample 60 s into its first step") << qint64(60);
    }

    void the_view_shows_how_the_run_began()
    {
        QFETCH(qint64, first_step_s);
        QTemporaryDir dir;
        const QString record = dir.filePath("climb.csv");
        write_file(record, header + rows(120));
        plot::Chart chart = chart_of(record);
        const std::int64_t at = chart.records[0]->speed().time(0);
        const std::int64_t commands_end = first_step_s >= 0 ? at - first_step_s * 1000 : at - 2000;
        const std::int64_t remote_at = commands_end - 3300;
        chart.journal.markers = {{at - 7LL * 24 * 3600 * 1000, "stop", false},
                                 {remote_at - 10001, "remote", false},
                                 {remote_at, "remote", false},
                                 {remote_at + 1100, "angle 10", false},
                                 {remote_at + 2200, "speed 6", false},
                                 {commands_end, "start", false}};
        if (first_step_s >= 0)
            chart.journal.steps.push_back({commands_end, at + 30000, "warm-up 10°"});
        const plot::View view = plot::whole_view(chart);
        QVERIFY2(view.from_ms < remote_at, qPrintable(QString("the view starts %1 ms after remote").arg(view.from_ms - remote_at)));
        QVERIFY2(view.from_ms > remote_at - 10001,
                 qPrintable(QString("the earlier session's remote is in view, %1 ms from the view's start")
                                .arg(view.from_ms - (remote_at - 10001))));
    }

    // The program's clock on the time axis: round counts from its start, the
    // first at or after the view's start, none before the origin, none past the end.
    void elapsed_ticks_count_from_the_origin_data()
    {
        QTest::addColumn<qint64>("from_ms");  // the view, from the origin
        QTest::addColumn<qint64>("to_ms");
        QTest::addColumn<QStringList>("labels");
        QTest::newRow("a view that starts between two ticks") << qint64(61500) << qint64(361500)
                                                              << QStringList{"2:00", "3:00", "4:00", "5:00", "6:00"};
        QTest::newRow("a view that starts on a tick") << qint64(60000) << qint64(360000)
                                                      << QStringList{"1:00", "2:00", "3:00", "4:00", "5:00"};
        QTest::newRow("a view from before the origin") << qint64(-90000) << qint64(210000)
                                                       << QStringList{"0:00", "1:00", "2:00", "3:00"};
        QTest::newRow("past an hour") << qint64(3599000) << qint64(3605000)
                                      << QStringList{"1:00:00", "1:00:02", "1:00:04"};
    }

    void elapsed_ticks_count_from_the_origin()
    {
        QFETCH(qint64, from_ms);
        QFETCH(qint64, to_ms);
        QFETCH(QStringList, labels);
        const std::int64_t origin = QDateTime::fromString("2026-12-16T10:00:00.000Z", Qt::ISODateWithMs).toMSecsSinceEpoch();
        const plot::View view{origin + from_ms, origin + to_ms};
        QStringList said;
        for (const plot::TimeTick& tick : plot::elapsed_ticks(view, 500, origin)) {
            QVERIFY2(tick.time_ms >= view.from_ms && tick.time_ms < view.to_ms,
                     qPrintable(tick.label + " lies outside the view"));
            said.append(tick.label);
        }
        QCOMPARE(said, labels);
    }

    // After a Stop no set-point is drawn, at 0 or any other speed.
    void no_set_point_after_a_stop()
    {
        QTemporaryDir dir;
        const QString record = dir.filePath("climb.csv");
        write_file(record, header + rows(120));
        plot::Chart chart = chart_of(record);
        const std::int64_t at = chart.records[0]->speed().time(0);
        const std::int64_t stop_at = at + 60000;
        chart.journal.set_points = {{at, 18, false}, {stop_at, 0, true}};
        const plot::View view{at - 1000, at + 121000};
        const QSize size(1200, 800);
        QImage image(size, QImage::Format_RGB32);
        QPainter painter(&image);
        plot::paint_chart(painter, QRect(QPoint(), size), chart, view);
        painter.end();
        const plot::Layout layout = plot::layout_of(chart, QRect(QPoint(), size));
        const auto x_of = [&](std::int64_t t) {
            return layout.speed.left()
                + static_cast<int>(static_cast<double>(t - view.from_ms) / static_cast<double>(view.span()) * layout.speed.width());
        };
        const QColor set_point(240, 150, 60);
        auto set_point_in_column = [&](int x) {
            for (int y = layout.speed.top(); y <= layout.speed.bottom(); ++y)
                if (image.pixelColor(x, y) == set_point)
                    return true;
            return false;
        };
        QVERIFY(set_point_in_column(x_of(at + 30000)));
        // Short of the legend in the plot's corner.
        const int legend = layout.speed.right() - QFontMetrics(QFont()).horizontalAdvance("set-point") - 8;
        for (int x = x_of(stop_at) + 3; x < legend; ++x)
            QVERIFY2(!set_point_in_column(x), qPrintable(QString("a set-point after the Stop at x %1").arg(x)));
    }

    // The readout names the sample nearest the pointer, of the two either side of it.
    void the_crosshair_names_the_nearer_sample_data()
    {
        QTest::addColumn<int>("pointer_s");  // after the first sample
        QTest::addColumn<QString>("named");
        QTest::newRow("nearer the first") << 3 << "speed 6.0 m/min";
        QTest::newRow("nearer the second") << 7 << "speed 18.0 m/min";
    }

    void the_crosshair_names_the_nearer_sample()
    {
        QFETCH(int, pointer_s);
        QFETCH(QString, named);
        QTemporaryDir dir;
        const QString record = dir.filePath("climb.csv");
        write_file(record, QByteArray(header) + "2026-12-16T10:00:00.000Z,6.0,1.0\n2026-12-16T10:00:10.000Z,18.0,2.0\n");
        const plot::Chart chart = chart_of(record);
        const std::int64_t at = chart.records[0]->speed().time(0);
        const plot::View view{at - 10000, at + 20000};
        const QSize size(1200, 800);
        const plot::Layout layout = plot::layout_of(chart, QRect(QPoint(), size));
        const int x = layout.speed.left() + (10 + pointer_s) * layout.speed.width() / 30;
        QBuffer svg_text;
        QSvgGenerator svg;
        svg.setOutputDevice(&svg_text);
        svg.setSize(size);
        QPainter painter(&svg);
        plot::paint_chart(painter, QRect(QPoint(), size), chart, view, QPoint(x, layout.speed.center().y()));
        painter.end();
        const QString drawn = QString::fromUtf8(svg_text.data());
        QVERIFY2(drawn.contains(named), qPrintable(named + " is not in the readout"));
    }

    // Times as ISO 8601 has them, against Qt's reading of the same text: every
    // month, leap days, the hour the reader keeps from the row before, offsets.
    void utc_times_are_read_as_qt_reads_them()
    {
        const char* times[] = {"2026-12-16T10:00:00.000Z", "2027-01-31T23:59:59.999Z", "2027-02-01T00:00:00.000Z",
                               "2027-02-28T12:30:00.500Z", "2027-02-28T12:31:00.500Z", "2028-02-29T06:00:00.000Z",
                               "2028-03-01T00:00:00.000Z", "2027-04-30T08:00:00Z",     "2027-06-15T08:00:00.250+02:00",
                               "2027-07-01T08:00:00-0530",  "2027-09-30T23:00:00.000Z", "2100-03-01T00:00:00.000Z",
                               "2000-02-29T00:00:00.000Z", "1970-01-01T00:00:00.000Z"};
        for (const char* text : times) {
            std::int64_t ms = 0;
            QVERIFY2(plot::parse_utc_time(text, ms), text);
            QCOMPARE(ms, QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs).toMSecsSinceEpoch());
        }
    }

    // The set-point is drawn at its value behind the measured speed.
    void the_set_point_is_drawn_as_a_step_line()
    {
        QTemporaryDir dir;
        const QString record = dir.filePath("climb.csv");
        write_file(record, header + rows(120));
        const QString journal = dir.filePath("journal.csv");
        write_file(journal, "time,source,action,sent,received,result\n"
                            "2026-12-16T10:00:00.000Z,tovrane-ctl,step 1 easy,,,ok\n"
                            "2026-12-16T10:00:00.000Z,tovrane-ctl,speed,A0 02 06 80 F0,A0 02 06 80 F0,ok\n"
                            "2026-12-16T10:01:00.000Z,tovrane-ctl,step 2 hard,,,ok\n"
                            "2026-12-16T10:01:00.000Z,tovrane-ctl,speed,A0 02 12 80 F0,A0 02 12 80 F0,ok\n");
        const QString picture = dir.filePath("plan.png");
        QCOMPARE(plot_program({"--output", picture, "--journal", journal, record}).exit_code, 0);
        const QImage image(picture);
        const plot::Layout layout = plot::layout_of(chart_of(record), QRect(QPoint(), image.size()));
        const QColor set_point(240, 150, 60);
        // Rows of the speed plot where the set-point colour shows, a quarter and three quarters across.
        auto set_point_rows = [&](double across) {
            QList<int> found;
            const int x = layout.speed.left() + static_cast<int>(across * layout.speed.width());
            for (int y = layout.speed.top(); y <= layout.speed.bottom(); ++y)
                if (image.pixelColor(x, y) == set_point)
                    found.append(y);
            return found;
        };
        const QList<int> easy = set_point_rows(0.25);
        const QList<int> hard = set_point_rows(0.75);
        QVERIFY2(!easy.isEmpty() && !hard.isEmpty(), "no set-point line");
        // 6 m/min sits lower than 18 m/min; the measured 12 lies between them.
        QVERIFY2(easy.first() > hard.last(), qPrintable(QString("%1 vs %2").arg(easy.first()).arg(hard.last())));
        // The two steps' bands are shaded apart.
        const int y = layout.length.bottom() - 3;
        QVERIFY(image.pixel(layout.speed.left() + layout.speed.width() / 4, y)
                != image.pixel(layout.speed.left() + 3 * layout.speed.width() / 4, y));
    }

    void command_line_errors_exit_2_naming_the_file_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("said");
        QTest::addColumn<bool>("usage");  // a usage error points at --help; a file that is none does not
        QTest::newRow("a missing record") << QStringList{"--output", "x.png", "/nonexistent/climb.csv"}
                                          << "/nonexistent/climb.csv: cannot read it" << false;
        QTest::newRow("not a record") << QStringList{"--output", "x.png", QString(TOVRANE_SOURCE_FILE)}
                                      << "not a record of tovrane-ctl watch" << false;
        QTest::newRow("a size past 10000") << QStringList{"--output", "x.png", "--size", "10001x200", "a.csv"}
                                           << "from 200x150 to 10000x10000" << true;
        QTest::newRow("another ending") << QStringList{"--output", "x.jpg", "a.csv"} << "ends in .png, .svg or .pdf" << true;
        QTest::newRow("a bad size") << QStringList{"--output", "x.png", "--size", "big", "a.csv"} << "--size \"big\""
                                    << true;
        QTest::newRow("no record") << QStringList{"--follow"} << "no record given" << true;
    }

    void command_line_errors_exit_2_naming_the_file()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, said);
        QFETCH(bool, usage);
        const Ran ran = plot_program(arguments);
        QCOMPARE(ran.exit_code, 2);
        const QStringList lines = ran.err.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), usage ? 2 : 1);
        QVERIFY2(lines[0].startsWith("tovrane-plot: ") && lines[0].contains(said), qPrintable(ran.err));
        if (usage)
            QCOMPARE(lines[1], QString("Try 'tovrane-plot --help'."));
    }

    void skipped_rows_are_said_once_a_file()
    {
        QTemporaryDir dir;
        const QString record = dir.filePath("climb.csv");
        write_file(record, header + rows(2) + "bad\nworse\n" + rows(2, -1, 2));
        const Ran ran = plot_program({"--output", dir.filePath("x.png"), record});
        QCOMPARE(ran.exit_code, 0);
        QCOMPARE(ran.err, "tovrane-plot: " + record + ": 2 rows skipped that do not parse, the first at line 4\n");
    }

    void a_followed_record_is_drawn_as_it_grows_data()
    {
        QTest::addColumn<bool>("notices");
        QTest::newRow("the file system says it changed") << true;
        // Network file systems and some editors say nothing: the window reads anyway.
        QTest::newRow("no change notices") << false;
    }

    void a_followed_record_is_drawn_as_it_grows()
    {
        QFETCH(bool, notices);
        QTemporaryDir dir;
        const QString path = dir.filePath("climb.csv");
        write_file(path, header + rows(5));
        plot::PlotWindow window(chart_of(path), true);
        window.findChild<QFileSystemWatcher*>()->blockSignals(!notices);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(window.following());
        const std::int64_t shown_until = window.view().to_ms;
        QElapsedTimer since;
        since.start();
        write_file(path, rows(5, -1, 5), QIODevice::Append);
        QTRY_COMPARE_WITH_TIMEOUT(window.chart().records.front()->speed().size(), std::size_t{10}, 2000);
        qInfo("appended rows reached the chart after %lld ms", since.elapsed());
        // The newest part stays in sight.
        QVERIFY(window.view().to_ms > shown_until);
    }

    void the_window_zooms_pans_and_resets()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("climb.csv");
        write_file(path, header + rows(600));
        plot::PlotWindow window(chart_of(path), true);
        window.resize(1000, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.windowTitle(), QString("climb.csv - Tovrane climb record"));
        const plot::View whole = window.view();
        const QRect plot_area = plot::layout_of(window.chart(), window.rect()).speed;

        // The wheel zooms in around the pointer: the time under it stays put.
        const QPoint at(plot_area.left() + plot_area.width() / 4, plot_area.center().y());
        auto time_at = [&](const plot::View& view) {
            return view.from_ms + (at.x() - plot_area.left()) * view.span() / plot_area.width();
        };
        QWheelEvent wheel(at, window.mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(&window, &wheel);
        const plot::View zoomed = window.view();
        QVERIFY(zoomed.span() < whole.span());
        QVERIFY(qAbs(time_at(zoomed) - time_at(whole)) <= whole.span() / plot_area.width() + 1);
        QVERIFY(!window.following());

        // Dragging to the right shows what came before.
        QTest::mousePress(&window, Qt::LeftButton, Qt::NoModifier, at);
        QMouseEvent drag(QEvent::MouseMove, at + QPoint(100, 0), window.mapToGlobal(at + QPoint(100, 0)),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&window, &drag);
        QTest::mouseRelease(&window, Qt::LeftButton, Qt::NoModifier, at + QPoint(100, 0));
        QVERIFY(window.view().from_ms < zoomed.from_ms);
        QCOMPARE(window.view().span(), zoomed.span());

        QTest::keyClick(&window, Qt::Key_Right);
        QTest::keyClick(&window, Qt::Key_Plus);
        QVERIFY(window.view().span() < zoomed.span());
        QTest::keyClick(&window, Qt::Key_Home);
        QCOMPARE(window.view().from_ms, whole.from_ms);
        QCOMPARE(window.view().to_ms, whole.to_ms);
        QVERIFY(window.following());

        QTest::keyClick(&window, Qt::Key_Minus);
        QVERIFY(window.view().span() > whole.span());
        QTest::mouseDClick(&window, Qt::LeftButton, Qt::NoModifier, at);
        QCOMPARE(window.view().span(), whole.span());
    }
};

QTEST_MAIN(PlotTest)
#include "plot_test.moc"
