#include "link/serial_link.hpp"

#include "link/loss_watch.hpp"

#include "protocol/protocol.hpp"

#include <QDeadlineTimer>
#include <QVariant>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace serial_link {

namespace {

using namespace detail;

[[noreturn]] void lost(const char* operation)
{
    throw LinkError(std::string(operation) + " the serial port failed: the device was lost and the port has been closed");
}

void require_open(QSerialPort& ser, const char* operation, const char* lost_operation)
{
    if (finish_loss(ser))
        lost(lost_operation);
    if (!ser.isOpen())
        throw LinkError(std::string("cannot ") + operation + ": the serial port is not open (press Connect first)");
}

// After a blocking call: a loss reported during it ends the operation here.
void check_loss(QSerialPort& ser, const char* operation)
{
    if (finish_loss(ser))
        lost(operation);
}

[[noreturn]] void fail(QSerialPort& ser, const char* operation)
{
    check_loss(ser, operation);
    throw LinkError(std::string(operation) + " " + device_of(ser) + " failed: " + text(ser.errorString()));
}

// When the last byte of the last frame was handed to the driver: the 0.1 s
// wait counts from there, whatever the journal spent on the frame meanwhile.
std::chrono::steady_clock::time_point last_frame_written;

// The kernel may wake poll() up to 0.1 % of its timeout late: a whole
// millisecond on a one-second wait. Waiting for all but the last stretch first
// keeps the read's end within a fraction of a millisecond of its deadline.
int wait_ms(const QDeadlineTimer& deadline)
{
    constexpr qint64 last_stretch_ms = 20;
    const qint64 remaining = deadline.remainingTime();
    const qint64 stretch = remaining > 2 * last_stretch_ms ? remaining - last_stretch_ms : remaining;
    return wait_piece_ms(stretch);
}

// DTR and RTS on, as Linux leaves them at open; Qt's Windows backend turns RTS
// off, and a controller or an RS-485 converter that watches the lines would
// see another state. A device without modem lines (a pseudo-terminal) refuses
// both, which is no error.
void raise_control_lines(QSerialPort& ser)
{
    ser.setDataTerminalReady(true);
    ser.setRequestToSend(true);
    ser.clearError();
    errno = 0;
}

// Qt looks a name without a "/" up under /dev on Unix: the message names the path it tried.
std::string tried_path(const QString& name)
{
#ifdef Q_OS_UNIX
    if (!name.contains('/'))
        return " (tried /dev/" + text(name) + ")";
#else
    Q_UNUSED(name);
#endif
    return {};
}

// Why a port did not open, in the words an operator can act on.
std::string open_failure(const QSerialPort& ser)
{
    const std::string qt_said = text(ser.errorString());
#ifdef Q_OS_UNIX
    // A plain file or /dev/null opens, then refuses the terminal settings.
    if (ser.errorString() == QString::fromLocal8Bit(std::strerror(ENOTTY)))
        return "not a serial port [" + qt_said + "]";
    if (ser.error() == QSerialPort::PermissionError) {
        // Qt's lock file under /var/lock names a living process: another program holds the port.
        if (ser.errorString().contains(QLatin1String("lock"), Qt::CaseInsensitive))
            return "another program holds the port [" + qt_said + "]";
        if (geteuid() == 0)
            return "permission denied [" + qt_said + "]";
    }
#endif
    if (ser.error() == QSerialPort::PermissionError)
        return "permission denied or port in use (on Linux, add the user to the dialout group) [" + qt_said + "]";
    return qt_said;
}

// Reads and drops what the driver and Qt hold, until nothing more is there.
void drain_input(QSerialPort& ser)
{
    const Settling settling(ser);
    // readAll() alone empties Qt's buffer; without an event loop the bytes the
    // driver holds come into it only through a wait.
    do {
        ser.readAll();
    } while (ser.isOpen() && ser.waitForReadyRead(0));
    ser.clearError();
}

}  // namespace

// What poll() watches beside the interrupt; Windows waits in Qt's own way.
long long descriptor_of([[maybe_unused]] QSerialPort& ser)
{
#ifdef Q_OS_UNIX
    return ser.isOpen() ? ser.handle() : -1;
#else
    return -1;
#endif
}

void configure_port(QSerialPort& ser)
{
    ser.setBaudRate(QSerialPort::Baud9600);
    ser.setDataBits(QSerialPort::Data8);
    ser.setParity(QSerialPort::NoParity);
    ser.setStopBits(QSerialPort::OneStop);
    ser.setFlowControl(QSerialPort::NoFlowControl);
    watch_for_loss(ser);
}

void open_port(QSerialPort& ser, const QString& name)
{
    if (ser.isOpen())
        throw LinkError("the serial port " + device_of(ser) + " is already open");
    if (name.isEmpty())
        throw LinkError("cannot open a serial port: no port name typed");
    ser.setPortName(name);
    ser.setProperty(typed_name, name);
    // A loss of an earlier connection, still queued, must not close this one.
    watch_of(ser).pending.reset();
    const Settling settling(ser);
    if (ser.open(QIODevice::ReadWrite)) {
        raise_control_lines(ser);
        return;
    }
    throw LinkError("cannot open serial port " + quoted(name) + tried_path(name) + ": " + open_failure(ser));
}

void close_port(QSerialPort& ser)
{
    watch_of(ser).pending.reset();
    if (ser.isOpen())
        ser.close();
}

void send_frame(QSerialPort& ser, std::span<const std::uint8_t> frame)
{
    // Destroyed last: the journal has seen the frame before a pending exit is taken.
    const FrameUnderWay under_way;
    std::size_t written = 0;
    // What went out is seen however the write ends.
    struct Seen {
        QSerialPort& ser;
        std::span<const std::uint8_t> frame;
        const std::size_t& written;
        ~Seen()
        {
            if (written > 0 && watch_of(ser).tap.sent)
                watch_of(ser).tap.sent(frame.first(written));
        }
    } seen{ser, frame, written};
    for (std::uint8_t byte : frame) {
        require_open(ser, "send", "writing to");
        const char c = static_cast<char>(byte);
        errno = 0;
        const bool wrote = ser.write(&c, 1) == 1 && ser.waitForBytesWritten(-1);
        watch_of(ser).purge_completion_due = false;
        if (!wrote)
            fail(ser, "writing to");
        ++written;
        check_loss(ser, "writing to");
    }
    last_frame_written = std::chrono::steady_clock::now();
    if (std::equal(frame.begin(), frame.end(), protocol::stop_frame.begin(), protocol::stop_frame.end()))
        FrameUnderWay::stop_went_out();
}

void discard_input(QSerialPort& ser)
{
    require_open(ser, "discard input", "discarding input of");
    const Settling settling(ser);
#ifdef Q_OS_WIN
    watch_of(ser).purge_completion_due = true;
#endif
    if (ser.clear(QSerialPort::Input))
        return;
    // A purge the driver refuses says nothing sure of the device (Linux
    // refuses it on a line that hung up, Windows may report a healthy one as
    // lost): what has come is dropped as read instead, and a device that is
    // gone shows on the write that follows.
    ser.clearError();
    drain_input(ser);
}

void read_more(QSerialPort& ser, std::vector<std::uint8_t>& reply, std::chrono::steady_clock::time_point until)
{
    const QDeadlineTimer deadline(until, Qt::PreciseTimer);
    for (;;) {
        require_open(ser, "read", "reading from");
        throw_if_interrupted();
        const QByteArray piece = ser.read(static_cast<qint64>(reply_max_bytes - reply.size()));
        reply.insert(reply.end(), piece.begin(), piece.end());
        if (reply.size() == reply_max_bytes || deadline.hasExpired())
            return;
        // Sleeps in poll() until bytes come or the deadline passes.
        ser.clearError();
        errno = 0;
        const bool ready = ser.waitForReadyRead(wait_for_input(descriptor_of(ser), wait_ms(deadline)));
        watch_of(ser).purge_completion_due = false;
        if (!ready && ser.error() != QSerialPort::TimeoutError && ser.error() != QSerialPort::NoError)
            fail(ser, "reading from");
        check_loss(ser, "reading from");
    }
}

void reply_taken(QSerialPort& ser, std::span<const std::uint8_t> reply)
{
    if (watch_of(ser).tap.received)
        watch_of(ser).tap.received(reply);
}

std::vector<std::uint8_t> read_reply(QSerialPort& ser)
{
    const auto deadline = std::chrono::steady_clock::now() + read_timeout;
    std::vector<std::uint8_t> reply;
    struct Seen {
        QSerialPort& ser;
        const std::vector<std::uint8_t>& reply;
        ~Seen() { reply_taken(ser, reply); }
    } seen{ser, reply};
    read_more(ser, reply, deadline);
    return reply;
}

void look_at_port(QSerialPort& ser)
{
    require_open(ser, "read", "reading from");
    ser.clearError();
    errno = 0;
    ser.waitForReadyRead(0);
    watch_of(ser).purge_completion_due = false;
    check_loss(ser, "reading from");
}

std::chrono::steady_clock::time_point reply_due()
{
    return last_frame_written + reply_wait;
}

void wait_before_reading()
{
    sleep_until(last_frame_written + reply_wait);
}

std::vector<std::uint8_t> exchange(QSerialPort& ser, std::span<const std::uint8_t> frame)
{
    send_frame(ser, frame);
    wait_before_reading();
    return read_reply(ser);
}

// serial_link::exchange, spelled out: std::exchange would otherwise be found
// through the frame, a std::array.
std::uint8_t speed_reading(QSerialPort& ser)
{
    discard_input(ser);
    return protocol::reading_byte(serial_link::exchange(ser, protocol::monitor_speed_frame));
}

std::uint8_t length_reading(QSerialPort& ser)
{
    return protocol::reading_byte(serial_link::exchange(ser, protocol::monitor_length_frame));
}

}  // namespace serial_link
