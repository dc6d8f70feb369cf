/*
 * Packs a run's record rows and journal commands into one compressed blob, and turns such a blob
 * back into a trace, into CSV files or into a FIT activity. packed_samples and unpacked_samples
 * mirror each other: the stream carries no field names, so both must handle the same fields in the
 * same order and widths. Unpacking reports bad bytes by throwing HistoryError, which
 * write_samples_as_run_folder turns into returned text and activity_of_run lets through.
 */
#include "history/samples.hpp"

#include "fit/run_folder.hpp"
#include "history/location.hpp"

#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace history {

namespace {

// Written first in each blob and compared on reading, so a change of layout needs a new number
// here, or blobs already stored would be misread.
constexpr quint8 format = 1;
// Marks an absent reading, which keeps it apart from a reading of 0.
constexpr qint32 no_reading = std::numeric_limits<qint32>::min();

qint32 hundredths(const std::optional<double>& value)
{
    // Rounded, not truncated: 0.29 * 100 is slightly under 29 in binary and a plain cast would
    // store 28.
    return value ? qint32(std::lround(*value * 100)) : no_reading;
}

std::optional<double> of_hundredths(qint32 value)
{
    // The quotient rounds as reading the decimal text does: the same double.
    return value == no_reading ? std::nullopt : std::optional(value / 100.0);
}

qint64 ms_of(fit::Time time)
{
    return time.time_since_epoch().count();
}

fit::Time time_of(qint64 ms)
{
    return fit::Time(fit::milliseconds(ms));
}

// As the runner writes a reading: one decimal, or two where it had them.
QByteArray reading_text(const std::optional<double>& value)
{
    if (!value)
        return {};
    // The last digit of the hundredths picks the decimals: 12.5 gives 1250, which ends in 0, so
    // "12.5"; 12.34 gives 1234, so "12.34".
    return QByteArray::number(*value, 'f', hundredths(value) % 10 == 0 ? 1 : 2);
}

QByteArray csv_field(const std::string& text)
{
    const QByteArray field = QByteArray::fromStdString(text);
    if (!field.contains(',') && !field.contains('"') && !field.contains('\n'))
        return field;
    // Quotes inside the field are doubled before it is wrapped in quotes, so a"b becomes "a""b".
    // The copy is there because replace() changes its array in place and field is const.
    return '"' + QByteArray(field).replace("\"", "\"\"") + '"';
}

QByteArray utc_text(fit::Time time)
{
    // "2026-12-16T04:27:23.010Z", as the runner writes it.
    return QDateTime::fromMSecsSinceEpoch(ms_of(time)).toUTC().toString(Qt::ISODateWithMs).toUtf8();
}

// Replaces a file already at path. Returns an empty string on success, else the reason; the flush
// makes a failure of buffered bytes show up here and not unseen at closing.
QString write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush())
        return QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    return {};
}

}  // namespace

QByteArray packed_samples(const fit::RunTrace& trace)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // Pinned to the version the reader sets, so that a newer Qt's default encoding cannot change
    // the layout.
    out.setVersion(QDataStream::Qt_6_0);
    // Without a local start a 0 is still written after the flag, so the reader can take the same
    // fields in both cases.
    out << format << bool(trace.local_start) << qint64(trace.local_start ? ms_of(*trace.local_start) : 0);
    out << quint32(trace.record.size());
    qint64 before = 0;
    for (const fit::RecordRow& row : trace.record) {
        // Times 5000, 6000 and 7010 go out as 5000, 1000 and 1010: the first row holds its full
        // time because before starts at 0. Small, repeating steps compress better than full times.
        out << (ms_of(row.time) - before) << hundredths(row.speed_m_min) << hundredths(row.length_m);
        before = ms_of(row.time);
    }
    out << quint32(trace.journal.size());
    // Journal times are stored whole, not as steps.
    for (const fit::Command& line : trace.journal)
        out << ms_of(line.time) << QByteArray::fromStdString(line.action)
            << QByteArray(reinterpret_cast<const char*>(line.sent.data()), qsizetype(line.sent.size()));
    return qCompress(bytes, 9);
}

fit::RunTrace unpacked_samples(const QByteArray& packed)
{
    const QByteArray bytes = qUncompress(packed);
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_6_0);
    quint8 found = 0;
    bool has_local_start = false;
    qint64 local_start = 0;
    quint32 rows = 0;
    in >> found >> has_local_start >> local_start >> rows;
    // qUncompress gives an empty array for bytes it cannot unpack, and found stays 0 when nothing
    // could be read.
    if (bytes.isEmpty() || found != format)
        throw HistoryError("the run's samples are not in a form this program reads");
    fit::RunTrace trace;
    if (has_local_start)
        trace.local_start = time_of(local_start);
    qint64 at = 0;
    // The row count comes from the blob, so the status is tested on each pass: a count larger than
    // the data stops at the first failed read. The row added by that pass is thrown away with the
    // trace below.
    for (quint32 i = 0; i < rows && in.status() == QDataStream::Ok; ++i) {
        qint64 step = 0;
        qint32 speed = 0, length = 0;
        in >> step >> speed >> length;
        at += step;
        trace.record.push_back({time_of(at), of_hundredths(speed), of_hundredths(length)});
    }
    quint32 lines = 0;
    in >> lines;
    for (quint32 i = 0; i < lines && in.status() == QDataStream::Ok; ++i) {
        qint64 ms = 0;
        QByteArray action, sent;
        in >> ms >> action >> sent;
        trace.journal.push_back({time_of(ms), action.toStdString(), {sent.begin(), sent.end()}});
    }
    // The stream keeps its first error, so this one test covers the header, the rows and the
    // commands.
    if (in.status() != QDataStream::Ok)
        throw HistoryError("the run's samples are cut short");
    return trace;
}

QByteArray samples_of_run_folder(const QString& folder)
{
    // A folder of a run that took no sample (or from before the record) has no journal worth reading either.
    if (!QFileInfo::exists(QDir(folder).filePath(QStringLiteral("record.csv"))))
        return {};
    try {
        return packed_samples(fit::trace_of_run_folder(folder.toStdString()));
    } catch (const std::runtime_error&) {
        return {};  // a folder without its record or journal: nothing to draw or export
    }
}

QString write_samples_as_run_folder(const QByteArray& packed, const QString& folder)
{
    fit::RunTrace trace;
    try {
        trace = unpacked_samples(packed);
    } catch (const HistoryError& why) {
        return QString::fromUtf8(why.what());
    }
    QByteArray record = "time,speed_m_min,length_m\n";
    for (const fit::RecordRow& row : trace.record)
        record += utc_text(row.time) + ',' + reading_text(row.speed_m_min) + ',' + reading_text(row.length_m) + '\n';
    QByteArray journal = "time,source,action,sent,received,result\n";
    for (const fit::Command& line : trace.journal) {
        const QByteArray sent(reinterpret_cast<const char*>(line.sent.data()), qsizetype(line.sent.size()));
        // The trace holds only a command's time, action and sent bytes, so the other columns get
        // fixed values: this program as source, nothing received, and ok. Bytes 0x0a 0xff are
        // written as "0A FF".
        journal += utc_text(line.time) + ",tovrane-history," + csv_field(line.action) + ','
                   + sent.toHex(' ').toUpper() + ",,ok\n";
    }
    const QString why = write_file(QDir(folder).filePath(QStringLiteral("record.csv")), record);
    // The journal is tried only once the record is written, so the first failure is the one
    // returned; a failed journal leaves record.csv behind.
    return why.isEmpty() ? write_file(QDir(folder).filePath(QStringLiteral("journal.csv")), journal) : why;
}

fit::Activity activity_of_run(const Run& run)
{
    if (QFileInfo(run.folder).isDir())
        return fit::activity_of_run_folder(run.folder.toStdString());
    const std::string uuid = run.id.toString(QUuid::WithoutBraces).toStdString();
    // Tested before unpacking, so that a run without samples gets a message naming the run and its
    // folder, not one about an unreadable form.
    if (run.samples.isEmpty())
        throw HistoryError("run " + uuid + " has no folder on this desk (" + run.folder.toStdString()
                           + ") and the history keeps no samples of it");
    return fit::activity_of_trace(unpacked_samples(run.samples), "run " + uuid);
}

}  // namespace history
