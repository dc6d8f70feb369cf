#include "link/serial_link.hpp"

#include "protocol/protocol.hpp"

#include <QDeadlineTimer>
#include <QMetaObject>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace serial_link {

namespace {

std::string text(const QString& s)
{
    return s.toLocal8Bit().toStdString();
}

// QSerialPort reports "pts/3" for "/dev/pts/3"; messages name the port as the operator typed it.
constexpr const char* typed_name = "typed_port_name";

// A name pasted by mistake can be thousands of characters long; a diagnostic
// stays one readable line.
std::string quoted(const QString& name)
{
    constexpr qsizetype longest = 80;
    if (name.size() <= longest)
        return "\"" + text(name) + "\"";
    return "\"" + text(name.left(longest)) + "...\" (" + std::to_string(name.size()) + " characters)";
}

std::string device_of(const QSerialPort& ser)
{
    return quoted(ser.property(typed_name).toString());
}

// What the link knows of a device loss, kept on the port itself. Qt may report
// the loss in the middle of waitForReadyRead or waitForBytesWritten, where
// closing the port would pull the backend's notifier from under the wait (Qt's
// Windows backend then crashes). So the report only records the loss; the port
// is closed once the blocking call has returned, or by a queued call when the
// loss is seen while the event loop is idle.
class LossWatch : public QObject {
public:
    explicit LossWatch(QSerialPort& ser) : QObject(&ser) {}
    LossHandler handler;
    TrafficTap tap;
    std::optional<std::string> pending;  // the loss line, until the port is closed
    bool settling = false;               // opening, setting the lines or purging: errors then are no loss
    bool purge_completion_due = false;   // Windows: the read a purge aborted has yet to report
};

LossWatch& watch_of(QSerialPort& ser)
{
    for (QObject* child : ser.children())
        if (auto* watch = dynamic_cast<LossWatch*>(child))
            return *watch;
    throw std::logic_error("the serial port was not made by configure_port");
}

// Closes the port of a recorded loss and tells the handler; false when none is recorded.
bool finish_loss(QSerialPort& ser)
{
    LossWatch& watch = watch_of(ser);
    if (!watch.pending)
        return false;
    const std::string message = *watch.pending;
    ser.close();  // still pending meanwhile, so an error the close itself reports is no second loss
    watch.pending.reset();
    if (watch.tap.lost)
        watch.tap.lost(message);
    if (watch.handler)
        watch.handler(message);
    return true;
}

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

// Errors reported while the port is opened, its control lines are set or its
// input is purged say nothing of the device: Qt's Windows backend reports an
// aborted read after a purge as a resource error, and some drivers fail the
// control lines with an unknown error. Only a read, a write or a wait counts.
class Settling {
public:
    explicit Settling(QSerialPort& ser) : watch_(watch_of(ser)), before_(watch_.settling) { watch_.settling = true; }
    ~Settling() { watch_.settling = before_; }
    Settling(const Settling&) = delete;
    Settling& operator=(const Settling&) = delete;

private:
    LossWatch& watch_;
    bool before_;
};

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

// Qt's Unix backend takes the text of an error from errno, which poll() does
// not set on a hang-up: the text is then whatever an earlier call left there
// ("Inappropriate ioctl for device" from the modem lines of a pseudo-terminal).
// The link clears errno before it waits, so a text of errno 0, or of a call
// that only asked to be retried, is not this error's.
bool text_belongs_to_error(const QSerialPort& ser)
{
    const QString said = ser.errorString();
    if (said.isEmpty() || said == QLatin1String("Unknown error"))
        return false;
    for (int stale : {0, EAGAIN, EINTR})
        if (said == QString::fromLocal8Bit(std::strerror(stale)))
            return false;
    return true;
}

std::string loss_line(const QSerialPort& ser)
{
    const std::string qt_said = text_belongs_to_error(ser) ? " (Qt reported: " + text(ser.errorString()) + ")" : "";
    return "serial port " + device_of(ser) + " lost: the device was unplugged or hung up" + qt_said;
}

// What, reported on an open port, means that the device is gone. Windows
// reports some removals as a permission or an unknown error, and a device
// that went away between two calls as not found. A timeout, a setting the
// device does not support, or a port not open are not losses.
bool is_device_loss(QSerialPort::SerialPortError error)
{
    switch (error) {
    case QSerialPort::DeviceNotFoundError:
    case QSerialPort::PermissionError:
    case QSerialPort::ReadError:
    case QSerialPort::WriteError:
    case QSerialPort::ResourceError:
    case QSerialPort::UnknownError:
        return true;
    default:
        return false;
    }
}

void watch_for_loss(QSerialPort& ser)
{
    auto* watch = new LossWatch(ser);
    QObject::connect(&ser, &QSerialPort::errorOccurred, watch, [&ser, watch](QSerialPort::SerialPortError error) {
        if (!is_device_loss(error) || !ser.isOpen() || watch->pending || watch->settling)
            return;
        // Qt's Windows backend delivers the completion of the read that a purge
        // aborted at the next wait, as a resource error: part of the purge, no loss.
        if (watch->purge_completion_due && error == QSerialPort::ResourceError) {
            watch->purge_completion_due = false;
            return;
        }
        watch->pending = loss_line(ser);
        QMetaObject::invokeMethod(watch, [&ser] { finish_loss(ser); }, Qt::QueuedConnection);
    });
}

std::atomic<bool> interrupt_requested{false};

// When the last byte of the last frame was handed to the driver: the 0.1 s
// wait counts from there, whatever the journal spent on the frame meanwhile.
std::chrono::steady_clock::time_point last_frame_written;

// A frame on the line, and the exit a second signal asked for meanwhile.
std::atomic<bool> frame_under_way{false};
std::atomic<int> exit_status_after_frame{-1};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

class FrameUnderWay {
public:
    FrameUnderWay() { frame_under_way.store(true); }
    ~FrameUnderWay()
    {
        frame_under_way.store(false);
        if (const int status = exit_status_after_frame.load(); status >= 0)
            std::_Exit(status);
    }
    FrameUnderWay(const FrameUnderWay&) = delete;
    FrameUnderWay& operator=(const FrameUnderWay&) = delete;
};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// With interrupts enabled, a wait is taken in steps of at most this, so that
// an interrupt ends it soon. Without, it sleeps in the kernel in one piece.
std::atomic<bool> interrupts_enabled{false};
constexpr qint64 interrupt_step_ms = 50;

void throw_if_interrupted()
{
    if (interrupt_requested.load())
        throw Interrupted("interrupted");
}

// The kernel may wake poll() up to 0.1 % of its timeout late: a whole
// millisecond on a one-second wait. Waiting for all but the last stretch first
// keeps the read's end within a fraction of a millisecond of its deadline.
int wait_ms(const QDeadlineTimer& deadline)
{
    constexpr qint64 last_stretch_ms = 20;
    const qint64 remaining = deadline.remainingTime();
    const qint64 stretch = remaining > 2 * last_stretch_ms ? remaining - last_stretch_ms : remaining;
    return static_cast<int>(interrupts_enabled.load() ? std::min(stretch, interrupt_step_ms) : stretch);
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

std::vector<std::uint8_t> read_reply(QSerialPort& ser)
{
    const QDeadlineTimer deadline(read_timeout, Qt::PreciseTimer);
    std::vector<std::uint8_t> reply;
    struct Seen {
        QSerialPort& ser;
        const std::vector<std::uint8_t>& reply;
        ~Seen()
        {
            if (watch_of(ser).tap.received)
                watch_of(ser).tap.received(reply);
        }
    } seen{ser, reply};
    for (;;) {
        require_open(ser, "read", "reading from");
        throw_if_interrupted();
        const QByteArray piece = ser.read(static_cast<qint64>(reply_max_bytes - reply.size()));
        reply.insert(reply.end(), piece.begin(), piece.end());
        if (reply.size() == reply_max_bytes || deadline.hasExpired())
            return reply;
        // Sleeps in poll() until bytes come or the deadline passes.
        ser.clearError();
        errno = 0;
        const bool ready = ser.waitForReadyRead(wait_ms(deadline));
        watch_of(ser).purge_completion_due = false;
        if (!ready && ser.error() != QSerialPort::TimeoutError && ser.error() != QSerialPort::NoError)
            fail(ser, "reading from");
        check_loss(ser, "reading from");
    }
}

void wait_before_reading()
{
    sleep_until(last_frame_written + reply_wait);
}

void sleep_until(std::chrono::steady_clock::time_point when)
{
    if (!interrupts_enabled.load()) {
        std::this_thread::sleep_until(when);
        return;
    }
    for (auto now = std::chrono::steady_clock::now(); now < when; now = std::chrono::steady_clock::now()) {
        throw_if_interrupted();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            when - now, std::chrono::milliseconds(interrupt_step_ms)));
    }
    throw_if_interrupted();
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

void on_port_lost(QSerialPort& ser, LossHandler handler)
{
    watch_of(ser).handler = std::move(handler);
}

void tap_traffic(QSerialPort& ser, TrafficTap tap)
{
    watch_of(ser).tap = std::move(tap);
}

void enable_interrupts() noexcept
{
    interrupts_enabled.store(true);
}

void interrupt_waits() noexcept
{
    interrupt_requested.store(true);
}

void resume_waits() noexcept
{
    interrupt_requested.store(false);
}

bool waits_interrupted() noexcept
{
    return interrupt_requested.load();
}

void exit_after_frame(int status) noexcept
{
    exit_status_after_frame.store(status);
    if (!frame_under_way.load())
        std::_Exit(status);
}

}  // namespace serial_link
