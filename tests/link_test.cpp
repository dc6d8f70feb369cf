// The serial link against a real peer: a pseudo-terminal whose slave path is
// opened exactly as an operator would type it.

#include "link/durable_file.hpp"
#include "link/journal.hpp"
#include "link/serial_link.hpp"
#include "protocol/protocol.hpp"
#include "support/open_link.hpp"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A pseudo-terminal never refuses a purge; a line that hung up does, with EIO.
std::atomic<bool> refuse_next_purge{false};

}  // namespace

// Found before the C library's by Qt's call, as the program's own symbol: the
// next purge fails as a hung-up line's does, every other goes through.
extern "C" int tcflush(int fd, int queue) noexcept
{
    if (refuse_next_purge.exchange(false)) {
        errno = EIO;
        return -1;
    }
    using Tcflush = int (*)(int, int);
    static const auto real = reinterpret_cast<Tcflush>(dlsym(RTLD_NEXT, "tcflush"));
    return real(fd, queue);
}

namespace {

// What the disk was asked to keep: each file's size at its last sync. The
// next sync can be made to fail as a failing card's does.
std::mutex syncs_mutex;
std::map<ino_t, off_t> size_at_last_sync;
std::atomic<bool> refuse_next_sync{false};

off_t synced_size(const QString& path)
{
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    const std::lock_guard lock(syncs_mutex);
    const auto found = size_at_last_sync.find(status.st_ino);
    return found == size_at_last_sync.end() ? 0 : found->second;
}

}  // namespace

extern "C" int fdatasync(int fd) noexcept
{
    if (refuse_next_sync.exchange(false)) {
        errno = EIO;
        return -1;
    }
    struct stat status;
    if (::fstat(fd, &status) == 0) {
        const std::lock_guard lock(syncs_mutex);
        size_at_last_sync[status.st_ino] = status.st_size;
    }
    using Fdatasync = int (*)(int);
    static const auto real = reinterpret_cast<Fdatasync>(dlsym(RTLD_NEXT, "fdatasync"));
    return real(fd);
}

namespace {

Bytes counting(std::size_t n, std::uint8_t first = 0)
{
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

}  // namespace

class LinkTest : public QObject {
    Q_OBJECT

private slots:
    void journal_fields_are_quoted_as_rfc_4180_has_it_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("written");
        QTest::newRow("plain") << "ok" << "ok";
        QTest::newRow("a comma") << "reply too short: 3 bytes, [194, 7, 1]" << "\"reply too short: 3 bytes, [194, 7, 1]\"";
        QTest::newRow("a quote") << "port \"COM8\" lost" << "\"port \"\"COM8\"\" lost\"";
        QTest::newRow("a line break") << "two\nlines" << "\"two\nlines\"";
        QTest::newRow("a carriage return") << "two\rlines" << "\"two\rlines\"";
    }

    void journal_fields_are_quoted_as_rfc_4180_has_it()
    {
        QFETCH(QString, field);
        QFETCH(QString, written);
        QCOMPARE(QString::fromStdString(serial_link::csv_field(field.toStdString())), written);
    }

    // A loss found before the action's first frame went out (its first byte
    // could not be written): the action's line still comes first, as their
    // times go, and carries the loss.
    void a_loss_follows_the_line_of_the_action_it_cut_short()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("journal.csv");
        {
            serial_link::Journal journal(path, "tovrane-ctl");
            journal.begin("monitor-all");
            journal.note("lost", "gone");
            journal.end("gone");
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromLatin1(file.readAll()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines[1].endsWith(",tovrane-ctl,monitor-all,,,gone"), qPrintable(lines[1]));
        QVERIFY2(lines[2].endsWith(",tovrane-ctl,lost,,,gone"), qPrintable(lines[2]));
    }

    // Every part of a line is put on the disk, the last one included.
    void every_journal_line_is_put_on_the_disk()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("journal.csv");
        serial_link::Journal journal(path, "tovrane-ctl");
        const Bytes frame = bytes_of(protocol::stop_frame);
        journal.begin("stop");
        journal.sent(frame);
        journal.received(frame);
        journal.end("ok");
        serial_link::wait_for_syncs();
        QCOMPARE(synced_size(path), QFileInfo(path).size());
        journal.note("lost", "gone");
        serial_link::wait_for_syncs();
        QCOMPARE(synced_size(path), QFileInfo(path).size());
    }

    // A sync that failed is said at the next write, once, and the journal stops there.
    void a_failed_sync_stops_the_journal_and_says_so()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("journal.csv");
        serial_link::Journal journal(path, "tovrane-ctl");
        QStringList said;
        journal.on_failure([&](const std::string& line) { said << QString::fromStdString(line); });
        refuse_next_sync = true;
        journal.note("connect", "ok");
        serial_link::wait_for_syncs();
        journal.note("close", "ok");
        journal.note("close", "ok");
        QCOMPARE(said, QStringList{"journal \"" + path + "\": writing failed: Input/output error; journaling stopped"});
    }

    void port_is_made_closed_with_the_line_settings()
    {
        QSerialPort ser;
        serial_link::configure_port(ser);
        QVERIFY(!ser.isOpen());
        QCOMPARE(ser.baudRate(), 9600);
        QCOMPARE(ser.dataBits(), QSerialPort::Data8);
        QCOMPARE(ser.parity(), QSerialPort::NoParity);
        QCOMPARE(ser.stopBits(), QSerialPort::OneStop);
        QCOMPARE(ser.flowControl(), QSerialPort::NoFlowControl);
    }

    void frame_reaches_the_line_in_order()
    {
        OpenLink link;
        serial_link::send_frame(link.ser, protocol::local_mode_frame);
        QCOMPARE(link.peer.received(), Bytes(protocol::local_mode_frame.begin(), protocol::local_mode_frame.end()));
    }

    void no_answer_is_an_empty_reply_after_one_second()
    {
        OpenLink link;
        QElapsedTimer timer;
        timer.start();
        const double cpu_before = cpu_seconds();
        const Bytes reply = serial_link::read_reply(link.ser);
        const double cpu = cpu_seconds() - cpu_before;
        QVERIFY(reply.empty());
        // One second, not a tenth more: the kernel's slack on a loaded machine stays well inside this.
        QVERIFY2(timer.elapsed() >= 990 && timer.elapsed() < 1060, qPrintable(QString::number(timer.elapsed())));
        QVERIFY2(cpu < 0.1, qPrintable(QString::number(cpu)));  // the wait sleeps in the kernel
    }

    void reply_in_pieces_is_gathered_against_one_deadline()
    {
        OpenLink link;
        link.peer.write(counting(3));
        // The read blocks the calling thread, so the second piece comes from another.
        std::thread late([&] {
            std::this_thread::sleep_for(300ms);
            link.peer.write(counting(2, 3));
        });
        QElapsedTimer timer;
        timer.start();
        const Bytes reply = serial_link::read_reply(link.ser);
        late.join();
        QCOMPARE(reply, counting(5));
        QVERIFY2(timer.elapsed() < 1500, qPrintable(QString::number(timer.elapsed())));
    }

    void long_reply_is_read_as_forty_then_the_rest()
    {
        OpenLink link;
        link.peer.write(counting(45));
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(serial_link::read_reply(link.ser), counting(40));
        QVERIFY2(timer.elapsed() < 500, qPrintable(QString::number(timer.elapsed())));  // 40 bytes return at once
        QCOMPARE(serial_link::read_reply(link.ser), counting(5, 40));
    }

    void forty_byte_burst_returns_at_once()
    {
        OpenLink link;
        std::thread burst([&] {
            std::this_thread::sleep_for(200ms);
            link.peer.write(counting(40));
        });
        QElapsedTimer timer;
        timer.start();
        const Bytes reply = serial_link::read_reply(link.ser);
        burst.join();
        QCOMPARE(reply, counting(40));
        QVERIFY2(timer.elapsed() < 700, qPrintable(QString::number(timer.elapsed())));
    }

    void discard_drops_stale_input_data()
    {
        QTest::addColumn<bool>("purge_refused");
        QTest::newRow("the driver's purge") << false;
        // The stale bytes are then still in the driver, where no event loop
        // has read them; and the refusal's resource error says nothing sure
        // of the device (Windows gives one on a healthy line).
        QTest::newRow("purge refused: read and dropped, and no loss") << true;
    }

    void discard_drops_stale_input()
    {
        QFETCH(bool, purge_refused);
        OpenLink link;
        std::vector<std::string> reports;
        serial_link::on_port_lost(link.ser, [&](const std::string& line) { reports.push_back(line); });
        link.peer.write(counting(10));
        // Until they are in the driver, without an event loop to read them into Qt, as in tovrane-ctl.
        pollfd in_driver{static_cast<int>(link.ser.handle()), POLLIN, 0};
        QCOMPARE(poll(&in_driver, 1, 1000), 1);
        refuse_next_purge = purge_refused;
        serial_link::discard_input(link.ser);
        QVERIFY(!refuse_next_purge);
        QCoreApplication::processEvents();
        QVERIFY(link.ser.isOpen());
        QCOMPARE(reports, std::vector<std::string>{});
        link.peer.write(counting(2, 100));
        QCOMPARE(serial_link::read_reply(link.ser), counting(2, 100));
    }

    void operations_before_open_fail_and_send_nothing()
    {
        PtyPeer peer;
        QSerialPort ser;
        serial_link::configure_port(ser);
        serial_link::close_port(ser);  // harmless when closed
        QVERIFY(!ser.isOpen());
        QVERIFY_THROWS_EXCEPTION(serial_link::LinkError, serial_link::send_frame(ser, protocol::start_frame));
        QVERIFY_THROWS_EXCEPTION(serial_link::LinkError, serial_link::discard_input(ser));
        QVERIFY_THROWS_EXCEPTION(serial_link::LinkError, serial_link::read_reply(ser));
        try {
            serial_link::send_frame(ser, protocol::start_frame);
        } catch (const serial_link::LinkError& e) {
            QVERIFY2(std::string_view(e.what()).find("not open") != std::string_view::npos, e.what());
        }
        QVERIFY(peer.received().empty());
    }

    void open_failures_name_the_port_and_the_reason_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << "/dev/tovrane-no-such-port" << "No such file";
        // Looked up under /dev, and said so.
        QTest::newRow("windows name") << "COM8" << "\"COM8\" (tried /dev/COM8): No such file";
        QTest::newRow("not a terminal") << "/dev/null" << "not a serial port";
        QTest::newRow("a plain file") << QString(TOVRANE_SOURCE_FILE) << "not a serial port";
    }

    void open_failures_name_the_port_and_the_reason()
    {
        QFETCH(QString, name);
        QFETCH(QString, reason);
        QSerialPort ser;
        serial_link::configure_port(ser);
        try {
            serial_link::open_port(ser, name);
            QFAIL("open succeeded");
        } catch (const serial_link::LinkError& e) {
            const QString message = QString::fromLocal8Bit(e.what());
            QVERIFY2(message.contains(name) && message.contains(reason), e.what());
        }
        QVERIFY(!ser.isOpen());
    }

    void port_in_use_says_so()
    {
        OpenLink link;
        QSerialPort second;
        serial_link::configure_port(second);
        try {
            serial_link::open_port(second, link.peer.slave_path());
            QFAIL("a second open of a port in use succeeded");
        } catch (const serial_link::LinkError& e) {
            const QString message = QString::fromLocal8Bit(e.what());
            QVERIFY2(message.contains("another program holds the port") && message.contains(link.peer.slave_path()),
                     e.what());
        }
    }

    void a_frame_goes_out_one_write_per_byte()
    {
        // Sees every write the link hands to the port.
        class CountingPort : public QSerialPort {
        public:
            std::vector<qint64> writes;

        protected:
            qint64 writeData(const char* data, qint64 size) override
            {
                writes.push_back(size);
                return QSerialPort::writeData(data, size);
            }
        };
        PtyPeer peer;
        CountingPort ser;
        serial_link::configure_port(ser);
        serial_link::open_port(ser, peer.slave_path());
        serial_link::send_frame(ser, protocol::local_mode_frame);
        QCOMPARE(ser.writes, std::vector<qint64>(protocol::local_mode_frame.size(), 1));
        QCOMPARE(peer.received(), bytes_of(protocol::local_mode_frame));
    }

    void connect_raises_dtr_and_rts()
    {
        // A pseudo-terminal has no modem lines: each request to raise one is
        // refused, and that refusal is how the requests are seen.
        PtyPeer peer;
        QSerialPort ser;
        serial_link::configure_port(ser);
        int refused = 0;
        QObject::connect(&ser, &QSerialPort::errorOccurred, [&](QSerialPort::SerialPortError error) {
            refused += error == QSerialPort::UnsupportedOperationError;
        });
        serial_link::open_port(ser, peer.slave_path());
        QVERIFY2(refused >= 2, qPrintable(QString::number(refused)));
        QCOMPARE(ser.error(), QSerialPort::NoError);
    }

    // Some drivers fail the control lines with an unknown or a resource
    // error, and Windows reports a read aborted by a purge as a resource
    // error: neither says that the device is gone.
    void errors_while_connecting_or_purging_are_no_loss()
    {
        PtyPeer peer;
        QSerialPort ser;
        serial_link::configure_port(ser);
        std::vector<std::string> reports;
        serial_link::on_port_lost(ser, [&](const std::string& line) { reports.push_back(line); });
        QObject::connect(&ser, &QSerialPort::errorOccurred, [&](QSerialPort::SerialPortError error) {
            if (error == QSerialPort::UnsupportedOperationError)
                emit ser.errorOccurred(QSerialPort::UnknownError);
        });
        serial_link::open_port(ser, peer.slave_path());
        peer.write(counting(3));
        QTest::qWait(50);
        serial_link::discard_input(ser);
        QCoreApplication::processEvents();
        QVERIFY(ser.isOpen());
        QCOMPARE(reports.size(), std::size_t{0});
        serial_link::send_frame(ser, protocol::stop_frame);
        QCOMPARE(peer.received(), bytes_of(protocol::stop_frame));
    }

    void a_loss_of_one_connection_never_closes_the_next()
    {
        OpenLink link;
        std::vector<std::string> reports;
        serial_link::on_port_lost(link.ser, [&](const std::string& line) { reports.push_back(line); });
        emit link.ser.errorOccurred(QSerialPort::ResourceError);  // its close is queued
        serial_link::close_port(link.ser);
        serial_link::open_port(link.ser, link.peer.slave_path());
        QCoreApplication::processEvents();
        QVERIFY(link.ser.isOpen());
        QCOMPARE(reports.size(), std::size_t{0});
    }

    void opening_an_open_port_fails_and_keeps_it_open()
    {
        OpenLink link;
        QVERIFY_THROWS_EXCEPTION(serial_link::LinkError, serial_link::open_port(link.ser, "/dev/null"));
        QVERIFY(link.ser.isOpen());
        serial_link::send_frame(link.ser, protocol::stop_frame);
        QCOMPARE(link.peer.received().size(), protocol::stop_frame.size());
    }

    void peer_hanging_up_makes_the_next_send_fail_as_lost()
    {
        OpenLink link;
        link.peer.hang_up();
        try {
            serial_link::send_frame(link.ser, protocol::start_frame);
            QFAIL("send_frame to a hung-up line succeeded");
        } catch (const serial_link::LinkError& e) {
            QCOMPARE(std::string(e.what()),
                     std::string("writing to the serial port failed: the device was lost and the port has been closed"));
        }
        QVERIFY(!link.ser.isOpen());
    }

    void connect_to_a_line_without_modem_lines_is_no_error()
    {
        OpenLink link;  // a pseudo-terminal refuses DTR and RTS
        QVERIFY(link.ser.isOpen());
        QCOMPARE(link.ser.error(), QSerialPort::NoError);
        serial_link::send_frame(link.ser, protocol::stop_frame);
        QCOMPARE(link.peer.received(), bytes_of(protocol::stop_frame));
    }

    // What Qt may report on an open port, on any platform, and whether it
    // means that the device is gone.
    void errors_that_mean_the_device_is_gone_data()
    {
        QTest::addColumn<QSerialPort::SerialPortError>("error");
        QTest::addColumn<bool>("lost");
        QTest::newRow("resource") << QSerialPort::ResourceError << true;
        QTest::newRow("read") << QSerialPort::ReadError << true;
        QTest::newRow("write") << QSerialPort::WriteError << true;
        QTest::newRow("permission (Windows, pulled adapter)") << QSerialPort::PermissionError << true;
        QTest::newRow("unknown (Windows, pulled adapter)") << QSerialPort::UnknownError << true;
        QTest::newRow("device not found") << QSerialPort::DeviceNotFoundError << true;
        QTest::newRow("unsupported setting") << QSerialPort::UnsupportedOperationError << false;
        QTest::newRow("timeout") << QSerialPort::TimeoutError << false;
        QTest::newRow("not open") << QSerialPort::NotOpenError << false;
        QTest::newRow("none") << QSerialPort::NoError << false;
    }

    void errors_that_mean_the_device_is_gone()
    {
        QFETCH(QSerialPort::SerialPortError, error);
        QFETCH(bool, lost);
        OpenLink link;
        std::vector<std::string> reports;
        serial_link::on_port_lost(link.ser, [&](const std::string& line) { reports.push_back(line); });
        emit link.ser.errorOccurred(error);
        emit link.ser.errorOccurred(error);  // Qt repeats itself while the device is gone
        // Never closed inside Qt's report: only once the event loop runs again.
        QVERIFY(link.ser.isOpen());
        QCoreApplication::processEvents();
        QCOMPARE(link.ser.isOpen(), !lost);
        QCOMPARE(reports.size(), std::size_t{lost});
        if (lost)
            QVERIFY2(reports[0].starts_with("serial port \"" + link.peer.slave_path().toStdString() + "\" lost: "),
                     reports[0].c_str());
    }
};

QTEST_GUILESS_MAIN(LinkTest)
#include "link_test.moc"
