// FIT activity files, decoded by the official FIT SDK under node: an
// activity made by hand, a run's folder made by hand, and a real run of
// tovrane-workout's window against tovrane-sim with a pause in it.

#include "fit/crc.hpp"
#include "fit/encoder.hpp"
#include "fit/fit_file.hpp"
#include "fit/run_folder.hpp"
#include "link/journal.hpp"
#include "protocol/protocol.hpp"
#include "support/files.hpp"
#include "support/own_folders.hpp"
#include "support/fit_decode.hpp"
#include "support/sim_process.hpp"
#include "workout/program.hpp"
#include "history/location.hpp"
#include "workout_window/run_folder.hpp"
#include "workout_window/workout_window.hpp"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <stdexcept>

using namespace std::chrono;
using fit::Activity;
using fit::Time;
using fit::TimerEvent;

namespace {

// Checks the FIT encoder and the run-folder reader through a decoder that shares no code with
// them. An Activity, built by hand or read from a run's folder, is encoded, written to a temporary
// directory and decoded to JSON, and the JSON is then compared with that same Activity. Since this
// comparison cannot show that a folder was read rightly, the folder tests first hold the Activity
// against figures worked out from the journal and record rows. The last test takes a folder made
// by the real window down the same path. Decoding returns a text that is empty when the decoder
// ran, which says nothing yet about the file's integrity.
QString decode(const QString& path, QJsonObject& decoded)
{
    return decode_fit(path, decoded);
}

// The decoder takes a path, so the bytes go through a file in dir, and a second call with the same
// dir overwrites it. An empty return only means that there is JSON to look at: a file with a wrong
// CRC also returns empty, with "integrity" false.
QString decode_bytes(const std::vector<std::uint8_t>& bytes, const QTemporaryDir& dir, QJsonObject& decoded)
{
    const QString path = dir.filePath("activity.fit");
    write_file(path, QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
    return decode(path, decoded);
}

Time at(const char* utc)
{
    // The Z at the end makes Qt read the text as UTC; without it the time would depend on the zone
    // of the machine running the test.
    return Time(milliseconds(QDateTime::fromString(QString::fromLatin1(utc), Qt::ISODateWithMs).toMSecsSinceEpoch()));
}

// A time as the decoder gives it: whole seconds, as FIT keeps them.
QString fit_time(Time t)
{
    // Rounds down and never to the nearest second, so 17:44:38.750 gives
    // "2026-12-17T17:44:38.000Z". The milliseconds are printed, always as 000, because the
    // decoder's text has them too.
    return QDateTime::fromMSecsSinceEpoch(floor<seconds>(t).time_since_epoch().count() * 1000, Qt::UTC)
        .toString(Qt::ISODateWithMs);
}

double seconds_of(milliseconds d)
{
    return static_cast<double>(d.count()) / 1000;
}

// The default tolerance is just over half of the 0.01 m in which FIT keeps a distance, so rounding
// passes and a whole unit off does not. A missing field is not a number and fails.
bool near(const QJsonValue& value, double expected, double within = 0.006)
{
    return value.isDouble() && std::abs(value.toDouble() - expected) <= within;
}

QString shown(const QJsonValue& value)
{
    // A QJsonDocument takes only an object or an array at its root, so the value is wrapped in an
    // array and the text comes out in brackets.
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
}

// Two steps at 0.2 m/s, 10° then 25°, a sample a second; the first step
// paused from 3.5 s to 5.5 s, when the climber so chooses.
Activity two_steps(bool paused)
{
    // With the pause the first step lasts 8 s and the run 13 s, of which 11 s are timer time;
    // without it they are 6 s, 11 s and 11 s. Start is a quarter past the second on purpose, so
    // that rounding to whole seconds is put to use.
    Activity a;
    a.start = at("2026-12-17T17:44:38.250Z");
    a.local_offset = minutes(60);
    const milliseconds pause = paused ? milliseconds(2000) : milliseconds(0);
    const milliseconds first_step = milliseconds(6000) + pause;
    const milliseconds end = first_step + milliseconds(5000);
    double climbed = 0;
    for (milliseconds t(500); t < end; t += milliseconds(1000)) {
        // Both bounds are strict: the samples at 3.5 s and 5.5 s stay and only the one at 4.5 s is
        // left out.
        if (paused && t > milliseconds(3500) && t < milliseconds(5500))
            continue;
        // The distance is stored before it grows, so the first sample is at 0 m. A sample belongs
        // to step 2 from first_step on: with the pause, 7.5 s still has 10° and 8.5 s has 25°.
        a.samples.push_back({a.start + t, climbed, 0.2, t < first_step ? 10 : 25});
        climbed += 0.2;
    }
    // Only this sample loses its length; the ones after it go on from the true distance, so the
    // gap must not shift them.
    a.samples[2].distance_m.reset();  // a length that had no reading
    // The first lap's elapsed time includes the pause and its timer time does not: 8 s against 6 s
    // when paused.
    a.laps = {{a.start, first_step, milliseconds(6000), 1.2}, {a.start + first_step, milliseconds(5000), milliseconds(5000), 1.0}};
    a.events = {{a.start, TimerEvent::start}};
    if (paused)
        a.events.insert(a.events.end(), {{a.start + milliseconds(3500), TimerEvent::pause},
                                         {a.start + milliseconds(5500), TimerEvent::resume}});
    a.events.push_back({a.start + end, TimerEvent::stop});
    a.elapsed = end;
    a.timer = end - pause;
    // Takes back the 0.2 m added after the last sample, so the total equals the last sample's
    // distance.
    a.distance_m = climbed - 0.2;
    return a;
}

// Gives an empty object unless the list holds exactly one item, so a missing or doubled message
// fails the comparisons that follow instead of being judged by its first copy.
QJsonObject only(const QJsonObject& decoded, const char* list)
{
    const QJsonArray items = decoded[QLatin1String(list)].toArray();
    return items.size() == 1 ? items.first().toObject() : QJsonObject();
}

// What every Tovrane FIT file shows, against the activity it was made from.
void check_activity(const QJsonObject& fit, const Activity& a)
{
    // Integrity comes first because the values of a damaged file prove nothing. A check that fails
    // here leaves only this function, so a caller with more to do asks currentTestFailed() before
    // it goes on.
    QVERIFY2(fit["isFIT"].toBool() && fit["integrity"].toBool(), qPrintable(shown(fit)));
    QVERIFY2(fit["errors"].toArray().isEmpty(), qPrintable(shown(fit["errors"])));
    QCOMPARE(only(fit, "fileIds")["type"].toString(), QString("activity"));

    const QJsonObject session = only(fit, "sessions");
    QCOMPARE(session["sport"].toString(), QString("rockClimbing"));
    QCOMPARE(session["subSport"].toString(), QString("indoorClimbing"));
    // The numbers are checked beside the names, so the test does not hang on the decoder's own
    // table of names alone.
    QCOMPARE(only(fit, "rawSessions")["sport"].toInt(), 31);
    QCOMPARE(only(fit, "rawSessions")["subSport"].toInt(), 68);
    QCOMPARE(session["startTime"].toString(), fit_time(a.start));
    // Times are held to a millisecond although timestamps are whole seconds: durations keep their
    // fraction.
    QVERIFY2(near(session["totalElapsedTime"], seconds_of(a.elapsed), 0.001), qPrintable(shown(session)));
    QVERIFY2(near(session["totalTimerTime"], seconds_of(a.timer), 0.001), qPrintable(shown(session)));
    QVERIFY2(near(session["totalDistance"], a.distance_m), qPrintable(shown(session)));
    QCOMPARE(session["numLaps"].toInt(), static_cast<int>(a.laps.size()));
    QCOMPARE(session["firstLapIndex"].toInt(), 0);

    const QJsonObject activity = only(fit, "activities");
    QVERIFY2(near(activity["totalTimerTime"], seconds_of(a.timer), 0.001), qPrintable(shown(activity)));
    QCOMPARE(activity["numSessions"].toInt(), 1);
    QCOMPARE(activity["type"].toString(), QString("manual"));
    QCOMPARE(activity["event"].toString(), QString("activity"));
    QCOMPARE(activity["eventType"].toString(), QString("stop"));
    // The activity message is stamped with the end of the run, while the session above gives its
    // start.
    QCOMPARE(activity["timestamp"].toString(), fit_time(a.start + a.elapsed));
    // local_timestamp: seconds since the FIT epoch of the desk's local time.
    constexpr qint64 fit_epoch_s = 631065600;
    // The end is rounded down before the offset is added. For the paused activity, 17:44:51.250
    // UTC with an offset of 60 minutes becomes 18:44:51, counted from the FIT epoch as if it were
    // UTC.
    QCOMPARE(static_cast<qint64>(activity["localTimestamp"].toDouble()),
             floor<seconds>(a.start + a.elapsed).time_since_epoch().count() - fit_epoch_s
                 + duration_cast<seconds>(a.local_offset).count());

    const QJsonArray laps = fit["laps"].toArray();
    // The sizes are compared first, so that the loop can pair laps by index and a surplus lap does
    // not go unseen.
    QCOMPARE(laps.size(), static_cast<qsizetype>(a.laps.size()));
    for (std::size_t k = 0; k < a.laps.size(); ++k) {
        const QJsonObject lap = laps[static_cast<qsizetype>(k)].toObject();
        QCOMPARE(lap["startTime"].toString(), fit_time(a.laps[k].start));
        QVERIFY2(near(lap["totalElapsedTime"], seconds_of(a.laps[k].elapsed), 0.001), qPrintable(shown(lap)));
        QVERIFY2(near(lap["totalTimerTime"], seconds_of(a.laps[k].timer), 0.001), qPrintable(shown(lap)));
        QVERIFY2(near(lap["totalDistance"], a.laps[k].distance_m), qPrintable(shown(lap)));
    }

    const QJsonArray events = fit["events"].toArray();
    QCOMPARE(events.size(), static_cast<qsizetype>(a.events.size()));
    for (std::size_t k = 0; k < a.events.size(); ++k) {
        const QJsonObject event = events[static_cast<qsizetype>(k)].toObject();
        // FIT gets two kinds of timer event for our four: start and resume both come out as
        // "start", pause and stop both as "stopAll". A paused run therefore reads start, stopAll,
        // start, stopAll.
        const bool starts = a.events[k].what == TimerEvent::start || a.events[k].what == TimerEvent::resume;
        QCOMPARE(event["event"].toString(), QString("timer"));
        QCOMPARE(event["eventType"].toString(), QString(starts ? "start" : "stopAll"));
        QCOMPARE(event["timestamp"].toString(), fit_time(a.events[k].time));
    }

    // The angle: described once, and on every record.
    const QJsonObject angle = only(fit, "fieldDescriptions");
    QCOMPARE(angle["fieldName"].toString(), QString("angle"));
    QCOMPARE(angle["units"].toString(), QString("degrees"));
    QCOMPARE(angle["nativeMesgNum"].toInt(), 20);  // record
    const QJsonArray records = fit["records"].toArray();
    QCOMPARE(records.size(), static_cast<qsizetype>(a.samples.size()));
    for (std::size_t k = 0; k < a.samples.size(); ++k) {
        const QJsonObject record = records[static_cast<qsizetype>(k)].toObject();
        const fit::Sample& sample = a.samples[k];
        QCOMPARE(record["timestamp"].toString(), fit_time(sample.time));
        // A reading that was not taken must be absent from the record. Writing 0 instead would
        // look like a climber back at the bottom.
        QCOMPARE(record.contains("distance"), sample.distance_m.has_value());
        if (sample.distance_m)
            QVERIFY2(near(record["distance"], *sample.distance_m), qPrintable(shown(record)));
        QCOMPARE(record.contains("speed"), sample.speed_m_s.has_value());
        if (sample.speed_m_s)
            QVERIFY2(near(record["speed"], *sample.speed_m_s, 0.0005), qPrintable(shown(record)));
        // Both sides fall back to -1, so an angle missing on both is equal and one missing on a
        // single side differs from any real angle.
        QCOMPARE(record["angle"].toInt(-1), sample.angle_deg.value_or(-1));
    }
}

// A journal line, ms after 17:44:38 UTC.
struct Line {
    int ms;
    // The reader finds steps by this text: "step 2 push" marks where step 2 begins.
    std::string action;
    // Empty for a step line, which only marks a moment and sends nothing.
    protocol::Frame sent;
};

// Each line's frame is written twice, as sent and as received, the way a controller that repeats
// the frame would leave it. Nothing sorts the lines, so they have to be given in order of time. An
// ms of 3200 becomes 17:44:41.200Z.
QByteArray journal_of(const std::vector<Line>& lines)
{
    QByteArray text = QByteArray(serial_link::journal_header.data()) + "\n";
    for (const Line& line : lines) {
        const QByteArray hex = QByteArray::fromStdString(serial_link::hex_bytes(line.sent));
        text += QDateTime(QDate(2026, 12, 17), QTime(17, 44, 38), Qt::UTC)
                    .addMSecs(line.ms)
                    .toString(Qt::ISODateWithMs)
                    .toLatin1()
            + ",tovrane-workout," + QByteArray::fromStdString(line.action) + "," + hex + "," + hex + ",ok\n";
    }
    return text;
}

// Set-points and Start, as a step's start or a resume sends them.
std::vector<Line> establish(int ms, int angle, int speed)
{
    // The frames are 20 ms apart, so the machine starts 40 ms after the given time:
    // establish(5200, 10, 12) has its Start at 5.24 s. The expected pauses and distances count on
    // these gaps. Angle and speed must fit a byte, as the casts do not check.
    return {{ms, "angle", protocol::angle_frame(static_cast<protocol::Byte>(angle))},
            {ms + 20, "speed", protocol::speed_frame(static_cast<protocol::Byte>(speed))},
            {ms + 40, "start", {protocol::start_frame.begin(), protocol::start_frame.end()}}};
}

Line stop(int ms)
{
    return {ms, "stop", {protocol::stop_frame.begin(), protocol::stop_frame.end()}};
}

// The left side is taken by value and added to, so a chain of + keeps the lines in the order
// written.
std::vector<Line> operator+(std::vector<Line> a, const std::vector<Line>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A sample a second from 1 s, the length wrapping from 20.9 m to 0.3 m.
const QByteArray record_rows = "time,speed_m_min,length_m\n"
                               "2026-12-17T17:44:39.000Z,12.0,20.5\n"
                               "2026-12-17T17:44:40.000Z,12.0,20.9\n"
                               "2026-12-17T17:44:41.000Z,12.0,0.3\n"
                               "2026-12-17T17:44:44.000Z,12.0,\n"
                               "2026-12-17T17:44:47.000Z,15.0,0.7\n"
                               "2026-12-17T17:44:50.000Z,,1.5\n";

// Everything climbed by each sample: the rises of the length, 0.392 m across the wrap.
constexpr double wrap_rise = 256 * 0.082 - 20.9 + 0.3;

// The record and the program are the same in every folder; only the journal, the summary and the
// folder's name differ. The program's steps of 5 s do not match the journal's times, so laps taken
// from the program would fail the tests.
QString make_run_folder(const QTemporaryDir& dir, const QString& name, const std::vector<Line>& lines,
                        const QByteArray& summary)
{
    const QString folder = dir.filePath(name);
    QDir().mkpath(folder);
    write_file(folder + "/journal.csv", journal_of(lines));
    write_file(folder + "/record.csv", record_rows);
    write_file(folder + "/climb.program", "5 speed 12 angle 10 warm-up\n5 speed 15 angle 25 push\n5 rest\n");
    // An empty summary means no file at all, which leaves the folder's name as the place to find
    // the local time.
    if (!summary.isEmpty())
        write_file(folder + "/summary.txt", summary);
    return folder;
}

seconds summary_seconds(const QByteArray& summary)
{
    // A summary without the line gives -1 s, which no timer time comes near, so the comparison
    // fails instead of passing on a zero. "0:00:22" gives 22 s.
    const QRegularExpressionMatch m
        = QRegularExpression("time climbed: (\\d+):(\\d\\d):(\\d\\d)\n").match(QString::fromUtf8(summary));
    return m.hasMatch() ? hours(m.captured(1).toInt()) + minutes(m.captured(2).toInt()) + seconds(m.captured(3).toInt())
                        : seconds(-1);
}

QString summary_distance(const QByteArray& summary)
{
    // Gives an empty string when the line is missing, which differs from any distance text.
    return QRegularExpression("distance climbed: (\\S+) m\n").match(QString::fromUtf8(summary)).captured(1);
}

}  // namespace

// The tests go from the smallest part up: the checksum, encoding, damaged files, refused values,
// run folders, writing to disk and at last the window itself. Those that write files make their
// own temporary directory, so no test finds what another has left.
class FitTest : public QObject {
    Q_OBJECT

private slots:
    // The checksum the protocol defines, against known values: the standard
    // check string of this CRC, and file headers as the FIT SDK's
    // documentation and a published file show them.
    void the_crc_is_the_protocols_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("crc");
        QTest::newRow("the check string") << QByteArray("123456789") << 0xBB3D;
        // fromHex skips the space, which only sets the last four bytes apart for the reader.
        QTest::newRow("the SDK's empty file's header") << QByteArray::fromHex("0E10D90700000000 2E464954") << 0x3391;
        QTest::newRow("the SDK's example header") << QByteArray::fromHex("0E10430878060900 2E464954") << 0x8596;
        QTest::newRow("a workout file's header") << QByteArray::fromHex("0E104D08CE030000 2E464954") << 0xB729;
        // With no bytes the result is the value the sum starts from, which has to be 0.
        QTest::newRow("nothing") << QByteArray() << 0;
    }

    void the_crc_is_the_protocols()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, crc);
        // The checksum works on unsigned bytes, while a QByteArray holds plain char. The span
        // points into the array's buffer and is good only until the array changes.
        const auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                    static_cast<std::size_t>(bytes.size()));
        QCOMPARE(fit::crc16(span), static_cast<std::uint16_t>(crc));
        // Bytes followed by their CRC, low byte first, come out 0: how a reader checks them.
        bytes.append(static_cast<char>(crc & 0xFF)).append(static_cast<char>(crc >> 8));
        // constData() is asked again because the append may have moved the buffer, leaving the
        // first span pointing at the old one. For 0xBB3D the bytes added are 3D and then BB.
        QCOMPARE(fit::crc16(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                      static_cast<std::size_t>(bytes.size()))),
                 std::uint16_t{0});
    }

    void an_activity_decodes_with_its_totals_data()
    {
        QTest::addColumn<bool>("paused");
        QTest::newRow("climbed through") << false;
        QTest::newRow("with a pause") << true;
    }

    void an_activity_decodes_with_its_totals()
    {
        QFETCH(bool, paused);
        const Activity activity = two_steps(paused);
        const QTemporaryDir dir;
        QJsonObject fit;
        const QString failed = decode_bytes(fit::encode(activity), dir, fit);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        check_activity(fit, activity);
        if (QTest::currentTestFailed())
            return;
        // The difference is 13 s - 11 s = 2 s with the pause and 11 s - 11 s = 0 without it.
        const QJsonObject session = only(fit, "sessions");
        // A pause is timer time below elapsed time, by the pause.
        QCOMPARE(session["totalElapsedTime"].toDouble() - session["totalTimerTime"].toDouble(), paused ? 2.0 : 0.0);
    }

    // A sample taken at the very moment of Start comes after the timer's
    // start: read the other way round, a platform counts a record before
    // the timer runs.
    void the_timer_starts_before_a_record_of_the_same_moment()
    {
        Activity activity = two_steps(false);
        // Moves the first sample from 0.5 s to the exact start, so that time no longer orders the
        // two messages and the encoder has to put the event first by itself.
        activity.samples.front().time = activity.start;
        const QTemporaryDir dir;
        QJsonObject fit;
        const QString failed = decode_bytes(fit::encode(activity), dir, fit);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        const QJsonArray order = fit["order"].toArray();
        QVERIFY2(order.size() >= 2, qPrintable(shown(order)));
        QCOMPARE(order[0]["kind"].toString(), QString("event"));
        QCOMPARE(order[1]["kind"].toString(), QString("record"));
        // Equal timestamps show that the order was not settled by time.
        QCOMPARE(order[1]["timestamp"].toString(), order[0]["timestamp"].toString());
    }

    // A damaged file fails the official decoder's integrity check.
    void a_wrong_crc_fails_the_integrity_check_data()
    {
        // Where a bit is flipped: the header's fields lie where the protocol puts them.
        enum Where { file_crc, data, header_crc, data_size };
        // Each value is an index into the list of positions in the test below, so both must keep
        // the same order. The column is an int because the enum is local to this function.
        QTest::addColumn<int>("where");
        QTest::addColumn<bool>("crcs_mended");  // the CRCs made to match what precedes them
        QTest::newRow("the file's CRC") << int(file_crc) << false;
        QTest::newRow("a byte of the data") << int(data) << false;
        QTest::newRow("the header's CRC, the file's CRC over it") << int(header_crc) << true;
        QTest::newRow("the data size, both CRCs over it") << int(data_size) << true;
    }

    void a_wrong_crc_fails_the_integrity_check()
    {
        QFETCH(int, where);
        QFETCH(bool, crcs_mended);
        constexpr std::size_t data_size_at = 4, header_crc_at = 12;
        std::vector<std::uint8_t> bytes = fit::encode(two_steps(true));
        // In the enum's order: the last byte of the file, which belongs to its CRC, a byte halfway
        // through, which lies in the data, and the two header fields.
        const std::size_t at[] = {bytes.size() - 1, bytes.size() / 2, header_crc_at, data_size_at};
        const std::size_t i = at[where];
        // Flipping a single bit always changes the byte, whatever it held, so no row can end up
        // testing an undamaged file.
        bytes[i] ^= 0x01;
        if (crcs_mended) {
            // A writer that got the header wrong yet summed what it wrote.
            const auto put = [&](std::size_t to, std::uint16_t crc) {
                bytes[to] = static_cast<std::uint8_t>(crc & 0xFF);
                bytes[to + 1] = static_cast<std::uint8_t>(crc >> 8);
            };
            // Skipped when the header's CRC is the damaged field, since computing it again would
            // undo the damage. That row is left with a right sum over the file and a wrong one in
            // the header.
            if (i != header_crc_at)
                put(header_crc_at, fit::crc16(std::span(bytes).first(header_crc_at)));
            // Comes after the header's CRC because the file's CRC covers those two bytes too. It
            // leaves out itself, the last two bytes.
            put(bytes.size() - 2, fit::crc16(std::span(bytes).first(bytes.size() - 2)));
        }
        const QTemporaryDir dir;
        QJsonObject fit;
        const QString failed = decode_bytes(bytes, dir, fit);
        // The decoder has to run through and still know the file as FIT; the damage may show only
        // in its integrity answer.
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        QVERIFY(fit["isFIT"].toBool());
        QVERIFY2(!fit["integrity"].toBool(), qPrintable(shown(fit)));
    }

    void what_fit_cannot_hold_is_refused_data()
    {
        // Each change spoils one field of an activity that otherwise encodes, so the text of the
        // refusal has to name that field.
        QTest::addColumn<std::function<void(Activity&)>>("change");
        QTest::addColumn<QString>("said");
        QTest::newRow("a start before 1998")
            << std::function<void(Activity&)>([](Activity& a) { a.start = at("1995-01-01T00:00:00.000Z"); })
            << "the run's start";
        QTest::newRow("a negative distance")
            << std::function<void(Activity&)>([](Activity& a) { a.samples[1].distance_m = -1; })
            << "a sample's distance";
        QTest::newRow("an angle past a byte")
            << std::function<void(Activity&)>([](Activity& a) { a.samples[0].angle_deg = 300; }) << "a sample's angle";
    }

    void what_fit_cannot_hold_is_refused()
    {
        QFETCH(std::function<void(Activity&)>, change);
        QFETCH(QString, said);
        Activity activity = two_steps(false);
        change(activity);
        try {
            fit::encode(activity);
            QFAIL("encoded");
        } catch (const std::invalid_argument& refused) {
            // The message must begin with the field it refuses. An exception of another type is
            // not caught here and fails the test.
            QVERIFY2(QString(refused.what()).startsWith(said), refused.what());
        }
    }

    // The folder's journal and record, read into laps, pauses and distances.
    void a_run_folder_reads_into_its_activity_data()
    {
        QTest::addColumn<std::vector<Line>>("lines");
        QTest::addColumn<QByteArray>("summary");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("offset_minutes");
        QTest::addColumn<bool>("resumed");
        // The share of the rise from 3 s to 9 s climbed before step 2 began
        // at 8 s, by the climbing sent: both ran 12 m/min from 3 s to 3.2 s
        // (resumed, again from 5.24 s) and 15 m/min from 8.03 s.
        QTest::addColumn<double>("share_before_step_2");
        // Climbed after the last reading at 12 s, at the 15 m/min sent.
        QTest::addColumn<double>("after_last");
        // The remote line comes 200 ms before the first step, so a reader that took the journal's
        // first line for the run's start would be found out.
        const std::vector<Line> opening{{0, "remote", {protocol::remote_mode_frame.begin(), protocol::remote_mode_frame.end()}},
                                        {200, "step 1 warm-up", {}}};
        // Paused at 3.2 s, resumed at 5.2 s (its Start at 5.24 s); step 2 left with Next step at 11 s; Stop at 14 s.
        const std::vector<Line> resumed = opening + establish(210, 10, 12) + std::vector<Line>{stop(3200)}
            + establish(5200, 10, 12) + std::vector<Line>{{8000, "step 2 push", {}}} + establish(8010, 25, 15)
            + std::vector<Line>{{11000, "step 3 rest", {}}, stop(14000)};
        // Stop pressed while paused: the pause lasts to the end.
        const std::vector<Line> stopped_paused = opening + establish(210, 10, 12)
            + std::vector<Line>{{8000, "step 2 push", {}}} + establish(8010, 25, 15)
            + std::vector<Line>{{11000, "step 3 rest", {}}, stop(12000), stop(14000)};
        // From 3 s to 9 s the belt ran 0.2 s + 2.76 s = 2.96 s before step 2 was marked, 0.03 s
        // more at 12 m/min until the new speed, then 0.97 s at 15: a share of 35.52 / 50.43, about
        // 0.70. After 12 s come 2 s at 15 m/min, 0.5 m. The summary's start is 59 min 58.8 s ahead
        // of the run's, which has to come out as 60 minutes.
        QTest::newRow("resumed, a summary an hour ahead of UTC")
            << resumed << QByteArray("program: climb.program\nstarted: 2026-12-17 18:44:37\n")
            << "2026-12-17 18-44-37 climb" << 60 << true << (12 * 2.96) / (12 * 2.99 + 15 * 0.97) << 15 * 2.0 / 60;
        // Without the early pause the belt ran the whole 5 s from 3 s to 8 s, a share of 60 /
        // 74.91, about 0.80. It stood still from 12 s on, so nothing is added after the last
        // reading. The local time comes from the folder's name, 14-14-37.
        QTest::newRow("stopped while paused, no summary, a folder 3:30 behind UTC")
            << stopped_paused << QByteArray() << "2026-12-17 14-14-37 climb" << -210 << false
            << (12 * 5.0) / (12 * 5.03 + 15 * 0.97) << 0.0;
    }

    void a_run_folder_reads_into_its_activity()
    {
        QFETCH(std::vector<Line>, lines);
        QFETCH(QByteArray, summary);
        QFETCH(QString, name);
        QFETCH(int, offset_minutes);
        QFETCH(bool, resumed);
        QFETCH(double, share_before_step_2);
        QFETCH(double, after_last);
        const QTemporaryDir dir;
        const Activity a = fit::activity_of_run_folder(make_run_folder(dir, name, lines, summary).toStdString());

        QCOMPARE(fit_time(a.start), QString("2026-12-17T17:44:38.000Z"));
        // The run starts at the line of step 1, 200 ms in, and not at the remote line or at the
        // first Start at 0.25 s.
        QCOMPARE(a.start.time_since_epoch().count() % 1000, 200);
        // From the step line at 0.2 s to the last Stop at 14 s.
        QCOMPARE(a.elapsed, milliseconds(13800));
        // 3.2 s to Resume's Start at 5.24 s (the machine stands still through
        // Resume's angle and speed), or 12 s to the end at 14 s.
        const milliseconds paused(resumed ? 2040 : 2000);
        QCOMPARE(a.timer, a.elapsed - paused);
        QCOMPARE(a.local_offset, minutes(offset_minutes));

        QCOMPARE(a.laps.size(), std::size_t{3});
        QCOMPARE(a.laps[1].start - a.start, milliseconds(7800));
        // Laps run from one step line to the next: 0.2 s to 8 s, 8 s to 11 s, and 11 s to the Stop
        // at 14 s. The frames sent after a step line do not move its border.
        const milliseconds elapsed[] = {milliseconds(7800), milliseconds(3000), milliseconds(3000)};
        for (std::size_t k = 0; k < 3; ++k) {
            QCOMPARE(a.laps[k].elapsed, elapsed[k]);
            // The resumed pause lies in step 1; the one that lasts to the end begins at 12 s, in
            // step 3.
            const bool paused_in = resumed ? k == 0 : k == 2;
            QCOMPARE(a.laps[k].timer, elapsed[k] - (paused_in ? paused : milliseconds(0)));
        }
        std::vector<TimerEvent> events;
        for (const fit::Event& event : a.events)
            events.push_back(event.what);
        // When stopped while paused, the first Stop is the pause and the second ends the run, with
        // no resume between them.
        const std::vector<TimerEvent> expected = resumed
            ? std::vector<TimerEvent>{TimerEvent::start, TimerEvent::pause, TimerEvent::resume, TimerEvent::stop}
            : std::vector<TimerEvent>{TimerEvent::start, TimerEvent::pause, TimerEvent::stop};
        QCOMPARE(events, expected);
        // Counted from the start at 0.2 s: the Stop at 3.2 s gives 3000 ms, the one at 12 s gives
        // 11800 ms.
        QCOMPARE(a.events[1].time - a.start, resumed ? milliseconds(3000) : milliseconds(11800));

        // Distances from the run's start: the 0.75 s at 12 m/min before the
        // first length, then the rises of the length across the counter's
        // wrap; a sample without a length has none; the angle sent before each.
        constexpr double before_first = 12 * 0.75 / 60;
        QCOMPARE(a.samples.size(), std::size_t{6});
        // The readings 20.5, 20.9, 0.3, none, 0.7 and 1.5 turn into rises. The row without a
        // length does not break the chain: 0.7 is measured from 0.3. With the 0.15 m before the
        // first reading, the last sample stands at 2.142 m.
        const std::optional<double> distances[] = {0.0, 0.4, 0.4 + wrap_rise, std::nullopt, 0.8 + wrap_rise,
                                                   1.6 + wrap_rise};
        // The angle of step 2 is sent at 8.01 s, between the samples at 6 s and 9 s.
        const int angles[] = {10, 10, 10, 10, 25, 25};
        for (std::size_t k = 0; k < 6; ++k) {
            QCOMPARE(a.samples[k].distance_m.has_value(), distances[k].has_value());
            if (distances[k])
                QVERIFY2(std::abs(*a.samples[k].distance_m - (before_first + *distances[k])) < 1e-9,
                         qPrintable(QString::number(k)));
            QCOMPARE(a.samples[k].angle_deg.value_or(-1), angles[k]);
        }
        // An empty speed cell is no reading, not a standstill.
        QVERIFY(!a.samples[5].speed_m_s.has_value());
        // The record holds metres a minute and the activity metres a second: 15 / 60 = 0.25.
        QVERIFY(std::abs(a.samples[4].speed_m_s.value_or(0) - 0.25) < 1e-9);
        // 2.142 m at the last reading, plus 0.5 m when the machine climbed on until Stop: 2.642 m,
        // or 2.142 m when it was paused.
        const double total = before_first + 1.6 + wrap_rise + after_last;
        QVERIFY2(std::abs(a.distance_m - total) < 1e-9, qPrintable(QString::number(a.distance_m)));
        // Each lap climbed within its step: step 2 began within the rise
        // from 3 s to 9 s, step 3 two thirds into the one from 9 s to 12 s,
        // climbed at one speed. The laps add up to the run.
        const double by_step_2 = before_first + 0.4 + wrap_rise + 0.4 * share_before_step_2;
        const double by_step_3 = before_first + 0.8 + wrap_rise + 0.8 * 2 / 3;
        // For the resumed run the borders lie at about 1.224 m and 1.875 m, which gives laps of
        // about 1.224, 0.652 and 0.767 m. Taking the last lap as what is left of the total ties
        // the laps to the run's distance.
        const double laps[] = {by_step_2, by_step_3 - by_step_2, total - by_step_3};
        for (std::size_t k = 0; k < 3; ++k)
            QVERIFY2(std::abs(a.laps[k].distance_m - laps[k]) < 1e-9,
                     qPrintable(QString("lap %1: %2, not %3").arg(k).arg(a.laps[k].distance_m).arg(laps[k])));

        QJsonObject fit;
        const QString failed = decode_bytes(fit::encode(a), dir, fit);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        // The activity read from the folder has a sample without a length and one without a speed,
        // so this also shows that encoding leaves such fields out.
        check_activity(fit, a);
    }

    void a_folder_that_is_not_a_run_is_said_data()
    {
        QTest::addColumn<QStringList>("files");  // name=text
        QTest::addColumn<QString>("said");
        const QString journal = "journal.csv=" + QString::fromLatin1(serial_link::journal_header.data()) + "\n";
        const QString record = QStringLiteral("record.csv=time,speed_m_min,length_m\n");
        QTest::newRow("an empty folder") << QStringList{} << "not a run: no readable journal.csv";
        // The record is there and well formed, so only the journal's first line can be the reason
        // given.
        QTest::newRow("a climb record for a journal")
            << QStringList{record, "journal.csv=time,speed_m_min,length_m\n"}
            << "not a run: journal.csv does not begin with";
        QTest::newRow("a journal without a step")
            << QStringList{record, journal + "2026-12-17T17:44:38.000Z,tovrane-ctl,stop,A0 00 00 E2 71,,ok\n"}
            << "not a run: its journal has no step";
    }

    void a_folder_that_is_not_a_run_is_said()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, said);
        const QTemporaryDir dir;
        for (const QString& file : files)
            write_file(dir.filePath(file.section('=', 0, 0)), file.section('=', 1).toUtf8());
        // Each row also tries a folder that does not exist, where the reason must be the missing
        // folder, whatever the row's files are.
        for (const QString& folder : {dir.path(), dir.filePath("missing")}) {
            try {
                fit::activity_of_run_folder(folder.toStdString());
                QFAIL("read as a run");
            } catch (const std::runtime_error& failure) {
                const QString what = failure.what();
                // The message begins with the folder's path, so whoever exports several runs can
                // tell which one was refused.
                QVERIFY2(what.startsWith(folder + ": "), failure.what());
                QVERIFY2(what.contains(folder.endsWith("missing") ? QString("not a folder") : said), failure.what());
            }
        }
    }

    // Written whole or not at all: an older file stays as it was when encoding fails.
    void a_fit_file_is_written_whole_or_not_at_all()
    {
        const QTemporaryDir dir;
        const QString path = dir.filePath("run.fit");
        // The older file has to be there before the refused write, or its survival would prove
        // nothing.
        write_file(path, "an older export");
        Activity refused = two_steps(false);
        refused.start = at("1995-01-01T00:00:00.000Z");
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, fit::write_fit(refused, path.toStdString()));
        QCOMPARE(read_file(path), QByteArray("an older export"));
        // A place that cannot be written is a runtime_error, an activity that cannot be encoded an
        // invalid_argument; neither type derives from the other.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 fit::write_fit(two_steps(false), dir.filePath("no such folder/run.fit").toStdString()));

        fit::write_fit(two_steps(true), path.toStdString());
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"run.fit"});  // nothing left beside it
        // Encoding the same activity twice must give the same bytes, so nothing in the file may
        // depend on the moment of writing.
        const std::vector<std::uint8_t> bytes = fit::encode(two_steps(true));
        QCOMPARE(read_file(path), QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
    }

    // A real run: tovrane-workout's window against the simulator, two steps
    // with a pause in the first; its folder exported and decoded.
    void a_real_run_with_a_pause_exports_and_decodes()
    {
        const QTemporaryDir dir;
        // Has to come before the window is made and the runs folder is asked for, so that the run
        // lands in the temporary directory and is the only one there.
        use_own_folders(dir.path());
        const QString program = dir.filePath("climb.program");
        // Each exchange waits out the reply's second: steps long enough for samples.
        write_file(program, "12 speed 12 angle 10 warm-up\n10 speed 15 angle 25 push\n");
        SimProcess sim;
        // The window is given an empty list of ports, so it can use only the simulator's port set
        // by hand below.
        workout_window::WorkoutWindow window(milliseconds(500), [] { return std::vector<serial_link::PortDescription>{}; });
        window.show();
        window.load(program);
        window.set_port(sim.port());
        window.connect_port();
        QVERIFY(QTest::qWaitFor([&] { return window.port_open(); }, 5000));
        auto* start = window.findChild<QPushButton*>("start");
        auto* pause = window.findChild<QPushButton*>("pause");
        QVERIFY(start && pause);
        start->click();
        const QDir runs(history::runs_folder());
        // Gives -1 until there is exactly one run folder, then the number of samples, which is the
        // lines less the header. Inside this test the name hides the record_rows text used for the
        // hand-made folders.
        auto record_rows = [&] {
            const QStringList found = runs.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            return found.size() == 1 ? read_file(runs.filePath(found.first()) + "/record.csv").count('\n') - 1 : -1;
        };
        // Waits for a first sample, so that the pause falls inside step 1 with climbing recorded
        // before it.
        QVERIFY2(QTest::qWaitFor([&] { return record_rows() >= 1; }, 10000),
                 qPrintable(window.findChild<QLabel*>("status")->text()));
        pause->click();
        // The button's text turns to "Resume" once the pause has taken hold. The 1.5 s are counted
        // from then, and the same button then resumes.
        QVERIFY(QTest::qWaitFor([&] { return pause->text() == "Resume"; }, 2000));
        QTest::qWait(1500);
        pause->click();
        // Waits for the run to end and for Start to be offered again before the folder is read.
        // The steps take 22 s, so 60 s leaves room for the pause and the exchanges.
        QVERIFY(QTest::qWaitFor([&] { return !window.running() && start->isEnabled(); }, 60000));

        const QStringList found = runs.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(found.size(), 1);
        const QString folder = runs.filePath(found.first());
        const Activity activity = fit::activity_of_run_folder(folder.toStdString());
        const QString path = dir.filePath("run.fit");
        fit::write_fit(activity, path.toStdString());
        QJsonObject fit;
        const QString failed = decode(path, fit);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        check_activity(fit, activity);
        if (QTest::currentTestFailed())
            return;
        qInfo("%s", QJsonDocument(QJsonObject{{"isFIT", fit["isFIT"]},
                                              {"integrity", fit["integrity"]},
                                              {"errors", fit["errors"]},
                                              {"counts", fit["counts"]},
                                              {"session", only(fit, "sessions")},
                                              {"laps", fit["laps"]}})
                        .toJson(QJsonDocument::Compact)
                        .constData());

        // A record per sample, a lap per step run, the pause as timer time
        // below elapsed time, the totals as the summary has them.
        QCOMPARE(fit["records"].toArray().size(), static_cast<qsizetype>(read_file(folder + "/record.csv").count('\n') - 1));
        // The summary is the window's own account of the run, so the decoded file is compared with
        // something the export did not produce.
        const QByteArray summary = read_file(folder + "/summary.txt");
        QVERIFY2(summary.contains("steps done: 2 of 2\n"), summary.constData());
        QCOMPARE(fit["laps"].toArray().size(), 2);
        const QJsonObject session = only(fit, "sessions");
        const double paused = session["totalElapsedTime"].toDouble() - session["totalTimerTime"].toDouble();
        // At least the 1.5 s waited, less a little for the clocks, and at most 6 s, since the
        // exchanges around pause and resume count as well.
        QVERIFY2(paused >= 1.4 && paused <= 6, qPrintable(shown(session)));
        // The steps' 12 s + 10 s: a pause makes the run longer but takes nothing from the climbing
        // time.
        QVERIFY2(std::abs(session["totalTimerTime"].toDouble() - 22) <= 0.5, qPrintable(shown(session)));
        // The summary has whole seconds only, hence the tolerance of one.
        QVERIFY2(std::abs(session["totalTimerTime"].toDouble() - static_cast<double>(summary_seconds(summary).count())) <= 1,
                 summary.constData());
        // Compared as text, put through the program's own formatting, so that rounding cannot make
        // equal distances differ.
        QCOMPARE(QString::fromStdString(workout::distance_text(session["totalDistance"].toDouble())),
                 summary_distance(summary));
        // Needed beside the comparison above, which two zeros would pass.
        QVERIFY(session["totalDistance"].toDouble() > 0);
        // The laps are the steps as climbed: they add up to the session, and
        // none is faster than the speeds sent (12 and 15 m/min).
        double laps_total = 0;
        for (const QJsonValue& lap : fit["laps"].toArray()) {
            const double metres = lap["totalDistance"].toDouble();
            laps_total += metres;
            // Metres over seconds times 60 is metres a minute, and 5 percent is allowed over the
            // faster step's 15, so the limit is 15.75. A lap given part of its neighbour's
            // distance would go past it.
            QVERIFY2(metres > 0 && metres / lap["totalTimerTime"].toDouble() * 60 <= 15 * 1.05, qPrintable(shown(lap)));
        }
        // Each lap's distance is rounded on its own, so the sum may be off the session's by a
        // little.
        QVERIFY2(std::abs(laps_total - session["totalDistance"].toDouble()) <= 0.1, qPrintable(shown(fit["laps"])));
        const QJsonArray records = fit["records"].toArray();
        // The first and the last record show that each step's angle reached its own samples and
        // did not stay at one value for the whole run.
        QCOMPARE(records.first()["angle"].toInt(), 10);
        QCOMPARE(records.last()["angle"].toInt(), 25);
    }
};

QTEST_MAIN(FitTest)
#include "fit_test.moc"
