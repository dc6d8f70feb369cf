#include "link/serial_link.hpp"

#include <QDeadlineTimer>
#include <QVariant>

#include <thread>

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

void require_open(const QSerialPort& ser, const char* operation)
{
    if (!ser.isOpen())
        throw LinkError(std::string("cannot ") + operation + ": the serial port is not open (press Connect first)");
}

// After a failed call the port may already have been closed by the loss handler.
[[noreturn]] void fail(const QSerialPort& ser, const char* operation)
{
    if (!ser.isOpen())
        throw LinkError(std::string(operation) + " the serial port failed: the device was lost and the port has been closed");
    throw LinkError(std::string(operation) + " " + device_of(ser) + " failed: " + text(ser.errorString()));
}

// The kernel may wake poll() up to 0.1 % of its timeout late: a whole
// millisecond on a one-second wait. Waiting for all but the last stretch first
// keeps the read's end within a fraction of a millisecond of its deadline.
int wait_ms(const QDeadlineTimer& deadline)
{
    constexpr qint64 last_stretch_ms = 20;
    const qint64 remaining = deadline.remainingTime();
    return static_cast<int>(remaining > 2 * last_stretch_ms ? remaining - last_stretch_ms : remaining);
}

bool is_device_loss(QSerialPort::SerialPortError error)
{
    return error == QSerialPort::ReadError || error == QSerialPort::WriteError
        || error == QSerialPort::ResourceError;
}

}  // namespace

void configure_port(QSerialPort& ser)
{
    ser.setBaudRate(QSerialPort::Baud9600);
    ser.setDataBits(QSerialPort::Data8);
    ser.setParity(QSerialPort::NoParity);
    ser.setStopBits(QSerialPort::OneStop);
    ser.setFlowControl(QSerialPort::NoFlowControl);
}

void open_port(QSerialPort& ser, const QString& name)
{
    if (ser.isOpen())
        throw LinkError("the serial port " + device_of(ser) + " is already open");
    if (name.isEmpty())
        throw LinkError("cannot open a serial port: no port name typed");
    ser.setPortName(name);
    ser.setProperty(typed_name, name);
    if (ser.open(QIODevice::ReadWrite))
        return;
    const std::string port = "cannot open serial port " + quoted(name) + ": ";
    if (ser.error() == QSerialPort::PermissionError)
        throw LinkError(port + "permission denied or port in use (on Linux, add the user to the dialout group) ["
                        + text(ser.errorString()) + "]");
    throw LinkError(port + text(ser.errorString()));
}

void close_port(QSerialPort& ser)
{
    if (ser.isOpen())
        ser.close();
}

void send_frame(QSerialPort& ser, std::span<const std::uint8_t> frame)
{
    for (std::uint8_t byte : frame) {
        require_open(ser, "send");
        const char c = static_cast<char>(byte);
        if (ser.write(&c, 1) != 1 || !ser.waitForBytesWritten(-1))
            fail(ser, "writing to");
    }
}

void discard_input(QSerialPort& ser)
{
    require_open(ser, "discard input");
    if (!ser.clear(QSerialPort::Input))
        fail(ser, "discarding input of");
}

std::vector<std::uint8_t> read_reply(QSerialPort& ser)
{
    const QDeadlineTimer deadline(read_timeout, Qt::PreciseTimer);
    std::vector<std::uint8_t> reply;
    for (;;) {
        require_open(ser, "read");
        const QByteArray piece = ser.read(static_cast<qint64>(reply_max_bytes - reply.size()));
        reply.insert(reply.end(), piece.begin(), piece.end());
        if (reply.size() == reply_max_bytes || deadline.hasExpired())
            return reply;
        // Sleeps in poll() until bytes come or the deadline passes.
        ser.clearError();
        if (!ser.waitForReadyRead(wait_ms(deadline))
            && ser.error() != QSerialPort::TimeoutError && ser.error() != QSerialPort::NoError)
            fail(ser, "reading from");
    }
}

void wait_before_reading()
{
    std::this_thread::sleep_for(reply_wait);
}

void on_port_lost(QSerialPort& ser, LossHandler handler)
{
    QObject::connect(&ser, &QSerialPort::errorOccurred, &ser,
                     [&ser, handler = std::move(handler)](QSerialPort::SerialPortError error) {
                         if (!is_device_loss(error) || !ser.isOpen())
                             return;
                         const std::string message = "serial port " + device_of(ser)
                             + " lost: the device was unplugged or hung up (Qt reported: " + text(ser.errorString())
                             + "); port closed, press Connect once it is back";
                         ser.close();
                         handler(message);
                     });
}

}  // namespace serial_link
