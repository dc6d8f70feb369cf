#include "link/loss_watch.hpp"

#include <QMetaObject>
#include <QVariant>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace serial_link {

namespace detail {

namespace {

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

}  // namespace

std::string text(const QString& s)
{
    return s.toLocal8Bit().toStdString();
}

// A name pasted by mistake can be thousands of characters long.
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

LossWatch& watch_of(QSerialPort& ser)
{
    for (QObject* child : ser.children())
        if (auto* watch = dynamic_cast<LossWatch*>(child))
            return *watch;
    throw std::logic_error("the serial port was not made by configure_port");
}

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

}  // namespace detail

void on_port_lost(QSerialPort& ser, LossHandler handler)
{
    detail::watch_of(ser).handler = std::move(handler);
}

void tap_traffic(QSerialPort& ser, TrafficTap tap)
{
    detail::watch_of(ser).tap = std::move(tap);
}

}  // namespace serial_link
