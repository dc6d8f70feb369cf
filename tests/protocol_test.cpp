/*
 * Checks the wire frames, reading conversions, reply text and console output of the protocol code
 * against fixed expected values. QTest pairs each slot ending in _data with the slot of the same
 * name without that suffix, and runs the latter once per row, with the columns fetched by name.
 * The byte sweep instead computes its expectations, using the C library's formatting as reference.
 * The console test needs a pseudoterminal and takes over file descriptor 1 of the whole process,
 * so its order of redirecting, joining its helper thread and restoring matters to whatever prints
 * next.
 */
#include "protocol/console.hpp"
#include "protocol/crc16.hpp"
#include "protocol/protocol.hpp"
#include "protocol/reply_text.hpp"
#include "support/reading_table.hpp"

#include <QElapsedTimer>
#include <QTest>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <cstdio>
#include <string_view>

using protocol::Byte;
using protocol::Frame;

// Registers the type with Qt's metatype system so that data tables can hold it in a column. It has
// to come before the first addColumn or QFETCH that uses the type.
Q_DECLARE_METATYPE(Frame)

class ProtocolTest : public QObject {
    Q_OBJECT

private slots:
    void checksum_catalogue_value()
    {
        // The view's size is 9: the literal's terminating zero is not part of the checksummed
        // data.
        constexpr std::string_view digits = "123456789";
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(digits.data());
        QCOMPARE(protocol::crc16_modbus({bytes, digits.size()}), std::uint16_t{0x4B37});
    }

    void frames_data()
    {
        QTest::addColumn<Frame>("built");
        QTest::addColumn<Frame>("wire");
        auto fixed = [](auto frame) { return Frame(frame.begin(), frame.end()); };
        // The span only points into the initializer list, which lives until the end of the calling
        // expression, so the frame must be built before the lambda returns.
        auto built = [](std::initializer_list<Byte> payload) {
            return protocol::build_frame(std::span<const Byte>(payload.begin(), payload.size()));
        };
        // The checksum goes out high byte first: for the single byte 0xC0 it is 0x10BF, sent as
        // 0x10, 0xBF. Swapping the two bytes would break every row.
        QTest::newRow("stop") << built({0xA0, 0x00, 0x00}) << Frame{0xA0, 0x00, 0x00, 0xE2, 0x71};
        QTest::newRow("start") << built({0xA0, 0x01, 0x00}) << Frame{0xA0, 0x01, 0x00, 0x72, 0x70};
        QTest::newRow("local") << built({0xA0, 0x05, 0x00}) << Frame{0xA0, 0x05, 0x00, 0xB2, 0x72};
        QTest::newRow("remote") << built({0xA0, 0x05, 0x01}) << Frame{0xA0, 0x05, 0x01, 0x72, 0xB3};
        QTest::newRow("monitor all") << built({0xC0}) << Frame{0xC0, 0x10, 0xBF};
        QTest::newRow("monitor length") << built({0xC2, 0x05}) << Frame{0xC2, 0x05, 0xD3, 0x90};
        QTest::newRow("monitor speed") << built({0xC2, 0x07}) << Frame{0xC2, 0x07, 0x12, 0x11};
        // The ready-made constants must equal the frames built from the same payloads above, byte
        // for byte.
        QTest::newRow("stop constant") << fixed(protocol::stop_frame) << Frame{0xA0, 0x00, 0x00, 0xE2, 0x71};
        QTest::newRow("start constant") << fixed(protocol::start_frame) << Frame{0xA0, 0x01, 0x00, 0x72, 0x70};
        QTest::newRow("local constant") << fixed(protocol::local_mode_frame) << Frame{0xA0, 0x05, 0x00, 0xB2, 0x72};
        QTest::newRow("remote constant") << fixed(protocol::remote_mode_frame) << Frame{0xA0, 0x05, 0x01, 0x72, 0xB3};
        QTest::newRow("monitor all constant") << fixed(protocol::monitor_all_frame) << Frame{0xC0, 0x10, 0xBF};
        QTest::newRow("monitor length constant") << fixed(protocol::monitor_length_frame) << Frame{0xC2, 0x05, 0xD3, 0x90};
        QTest::newRow("monitor speed constant") << fixed(protocol::monitor_speed_frame) << Frame{0xC2, 0x07, 0x12, 0x11};
        // The argument travels unscaled as the third byte: speed 20 becomes 0x14, and angle 65
        // below becomes 0x41.
        QTest::newRow("speed 0") << protocol::speed_frame(0) << Frame{0xA0, 0x02, 0x00, 0x82, 0x70};
        QTest::newRow("speed 5") << protocol::speed_frame(5) << Frame{0xA0, 0x02, 0x05, 0x81, 0xB0};
        QTest::newRow("speed 20") << protocol::speed_frame(20) << Frame{0xA0, 0x02, 0x14, 0x8D, 0x70};
        QTest::newRow("angle 0") << protocol::angle_frame(0) << Frame{0xA0, 0x03, 0x00, 0x12, 0x71};
        QTest::newRow("angle 10") << protocol::angle_frame(10) << Frame{0xA0, 0x03, 0x0A, 0x15, 0xF1};
        QTest::newRow("angle 55") << protocol::angle_frame(55) << Frame{0xA0, 0x03, 0x37, 0xC4, 0x30};
        QTest::newRow("angle 65") << protocol::angle_frame(65) << Frame{0xA0, 0x03, 0x41, 0x22, 0xB1};
    }

    void frames()
    {
        QFETCH(Frame, built);
        QFETCH(Frame, wire);
        QCOMPARE(built, wire);
    }

    void payload_outside_one_to_three_bytes_is_refused()
    {
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, protocol::build_frame({}));
        // The first three bytes would be a valid speed payload, so only the length can be the
        // reason for the refusal.
        const std::array<Byte, 4> four{0xA0, 0x02, 0x05, 0x00};
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, protocol::build_frame(four));
    }

    void readings_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("byte");
        QTest::addColumn<QString>("shown");
        for (const ReadingCase& reading : speed_cases)
            QTest::addRow("speed %d", reading.byte) << "speed" << reading.byte << reading.shown;
        for (const ReadingCase& reading : length_cases)
            QTest::addRow("length %d", reading.byte) << "length" << reading.byte << reading.shown;
    }

    // The text the readouts show: the conversion, then one decimal.
    void readings()
    {
        QFETCH(QString, kind);
        QFETCH(int, byte);
        QFETCH(QString, shown);
        const auto b = static_cast<Byte>(byte);
        QCOMPARE(QString::fromStdString(kind == "speed" ? protocol::speed_text(b) : protocol::length_text(b)), shown);
    }

    // Quarters are sums of powers of two, so 30.75 and 10.25 have exact doubles. The speeds fit
    // 492 divided by the byte (492 / 16 = 30.75, 492 / 48 = 10.25), the length 125 * 0.082 =
    // 10.25.
    void halfway_speeds_are_exact_in_binary()
    {
        // The halves-to-even cases only mean something if the doubles are exact.
        QCOMPARE(protocol::decode_speed(16).value(), 30.75);
        QCOMPARE(protocol::decode_speed(48).value(), 10.25);
        QCOMPARE(protocol::decode_length(125), 10.25);
    }

    void no_speed_when_stopped()
    {
        // The counter is an int because an eight-bit one would wrap from 255 to 0 and the loop
        // would never end.
        for (int b = 250; b <= 255; ++b)
            QVERIFY(!protocol::decode_speed(static_cast<Byte>(b)).has_value());
    }

    // Every byte a reply can carry, through both decoders and the formatter;
    // glibc's printf, which rounds the exact binary value, is the oracle.
    void every_reading_byte()
    {
        auto printf_text = [](double value) {
            char text[64];
            std::snprintf(text, sizeof text, "%.1f", value);
            return std::string(text);
        };
        // Starts above any expected speed so that the first byte passes the ordering check. It
        // also means that byte 0 has to decode to something finite.
        double previous_speed = 1e9;
        for (int b = 0; b <= 255; ++b) {
            const auto byte = static_cast<Byte>(b);
            const double length = protocol::decode_length(byte);
            QCOMPARE(protocol::format_reading(length), printf_text(length));
            // The tolerance absorbs floating-point rounding in the product; it is far below the
            // one decimal shown.
            QVERIFY(qAbs(length - b * 0.082) < 1e-9);
            QCOMPARE(protocol::reply_as_list(std::array{byte}), "[" + std::to_string(b) + "]");
            QCOMPARE(protocol::reply_as_line(std::array{byte}), std::to_string(b));
            const std::optional<double> speed = protocol::decode_speed(byte);
            QCOMPARE(speed.has_value(), b < 250);
            // Bytes 250 to 255 carry no speed, and the empty optional must not be dereferenced
            // below. The last byte checked is 249, at about 1.98, just over the 1.9 floor.
            if (!speed)
                continue;
            QCOMPARE(protocol::format_reading(*speed), printf_text(*speed));
            QVERIFY(*speed <= previous_speed && *speed > 1.9);  // a longer pulse period is a lower speed
            previous_speed = *speed;
        }
    }

    // These rows tell apart rounding methods that agree on most values. Rounding halves up would
    // turn 10.25 into 10.3, and multiplying by ten first would turn 0.15 into exactly 1.5 and then
    // 0.2.
    void format_rounds_binary_value_half_to_even_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("shown");
        QTest::newRow("30.75 up to even") << 30.75 << "30.8";
        QTest::newRow("10.25 down to even") << 10.25 << "10.2";
        QTest::newRow("0.05 is just above half in binary") << 0.05 << "0.1";
        QTest::newRow("0.15 is just below half in binary") << 0.15 << "0.1";
        QTest::newRow("0.25 exact half") << 0.25 << "0.2";
        QTest::newRow("no padding") << 1.0 << "1.0";
        QTest::newRow("wide") << 12345.678 << "12345.7";
    }

    void format_rounds_binary_value_half_to_even()
    {
        QFETCH(double, value);
        QFETCH(QString, shown);
        QCOMPARE(QString::fromStdString(protocol::format_reading(value)), shown);
    }

    // Ctrl+S on the terminal (XOFF) while the console's writer has a line:
    // the line is not written until the terminal reads again, and the
    // console's end gives up on it after a bounded wait.
    void a_held_terminal_holds_its_line_and_not_the_end_of_the_console()
    {
        // The slave end stands in for the program's terminal, while the master end reads what that
        // terminal would show.
        int master = -1, slave = -1;
        QVERIFY(openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
        // What Ctrl+S does, done at once: an XOFF written to the master is
        // taken in by the line discipline later, and the line could slip out.
        QVERIFY(::tcflow(slave, TCOOFF) == 0);
        // Text still buffered has to reach the real stdout before descriptor 1 is redirected, or
        // it would land in the pseudoterminal.
        std::fflush(stdout);
        const int kept_stdout = ::dup(1);
        QVERIFY(kept_stdout >= 0 && ::dup2(slave, 1) == 1);
        // An end that waits for the terminal is released after 5 s, and fails.
        std::mutex release_mutex;
        std::condition_variable released;
        bool ended = false;
        // The predicate covers spurious wakeups and a notification sent before the wait begins. On
        // timeout the thread restarts output, so a console end that blocks forever becomes a
        // failed check instead of a hung test.
        std::thread valve([&] {
            std::unique_lock lock(release_mutex);
            if (!released.wait_for(lock, std::chrono::seconds(5), [&] { return ended; }))
                ::tcflow(slave, TCOON);
        });
        bool said_written = false;
        QElapsedTimer ending;
        {
            // The inner scope exists for this object's destructor: the timer starts as the last
            // statement, so it measures the destructor alone and not the 300 ms wait before it.
            const protocol::ConsoleAside aside;
            protocol::print_line("held by the terminal");
            said_written = protocol::wait_for_console(std::chrono::milliseconds(300));
            ending.start();
        }
        const qint64 end_took = ending.elapsed();
        {
            // Setting the flag under the mutex keeps the thread from missing it between testing
            // the predicate and going to sleep.
            const std::lock_guard lock(release_mutex);
            ended = true;
        }
        released.notify_one();
        // The thread uses locals by reference and the slave descriptor, so it must finish before
        // either goes away.
        valve.join();
        ::dup2(kept_stdout, 1);
        ::close(kept_stdout);
        // Released, the terminal gets the line after all.
        QVERIFY(::tcflow(slave, TCOON) == 0);
        QByteArray screen;
        pollfd fd{master, POLLIN, 0};
        // The line may arrive in pieces, so chunks are gathered until the text is complete, a read
        // yields nothing, or 5 s pass without data.
        while (!screen.contains("held by the terminal") && ::poll(&fd, 1, 5000) > 0) {
            char chunk[256];
            const ssize_t n = ::read(master, chunk, sizeof chunk);
            if (n <= 0)
                break;
            screen.append(chunk, n);
        }
        ::close(master);
        ::close(slave);
        // The results are checked only now because a failing QVERIFY2 returns at once; earlier,
        // that would have left stdout redirected and the thread unjoined.
        QVERIFY2(!said_written, "the console said its line was written while the terminal held it");
        // The lower bound shows that the end really waited for the held line. The upper one lies
        // below the 5 s release, so an end freed by the helper thread cannot pass.
        QVERIFY2(end_took >= 500 && end_took < 3000, qPrintable(QString("the end took %1 ms").arg(end_took)));
        QVERIFY2(screen.contains("held by the terminal"), screen.constData());
    }

    void reply_text_data()
    {
        QTest::addColumn<Frame>("reply");
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("line");
        // An empty reply keeps its brackets in the list form but gives an empty string in the line
        // form.
        QTest::newRow("none") << Frame{} << "[]" << "";
        QTest::newRow("one") << Frame{0} << "[0]" << "0";
        QTest::newRow("local echo") << Frame{0xA0, 0x05, 0x00, 0xB2, 0x72} << "[160, 5, 0, 178, 114]"
                                    << "160 5 0 178 114";
        QTest::newRow("extremes") << Frame{255, 0, 9, 10} << "[255, 0, 9, 10]" << "255 0 9 10";
    }

    void reply_text()
    {
        QFETCH(Frame, reply);
        QFETCH(QString, list);
        QFETCH(QString, line);
        QCOMPARE(QString::fromStdString(protocol::reply_as_list(reply)), list);
        QCOMPARE(QString::fromStdString(protocol::reply_as_line(reply)), line);
    }
};

// No application object is created, as no test here runs an event loop. The moc output is included
// below because the Q_OBJECT class is defined in a source file, not a header.
QTEST_APPLESS_MAIN(ProtocolTest)
#include "protocol_test.moc"
