#pragma once

// The watch for a lost device behind an open port (unplugged, hung up), kept
// on the port itself, and the names the link's messages give the port.

#include "link/serial_link.hpp"

#include <QObject>
#include <QSerialPort>

#include <optional>
#include <string>

namespace serial_link::detail {

// QSerialPort reports "pts/3" for "/dev/pts/3"; messages name the port as the operator typed it.
inline constexpr const char* typed_name = "typed_port_name";

std::string text(const QString& s);

// The name in quotes, kept to one readable line.
std::string quoted(const QString& name);

// The port's name as typed, quoted.
std::string device_of(const QSerialPort& ser);

// Qt may report the loss in the middle of waitForReadyRead or
// waitForBytesWritten, where closing the port would pull the backend's
// notifier from under the wait (Qt's Windows backend then crashes). So the
// report only records the loss; the port is closed once the blocking call
// has returned, or by a queued call when the loss is seen while the event
// loop is idle.
class LossWatch : public QObject {
public:
    explicit LossWatch(QSerialPort& ser) : QObject(&ser) {}
    LossHandler handler;
    TrafficTap tap;
    std::optional<std::string> pending;  // the loss line, until the port is closed
    bool settling = false;               // opening, setting the lines or purging: errors then are no loss
    bool purge_completion_due = false;   // Windows: the read a purge aborted has yet to report
};

void watch_for_loss(QSerialPort& ser);
LossWatch& watch_of(QSerialPort& ser);

// Closes the port of a recorded loss and tells the handler; false when none is recorded.
bool finish_loss(QSerialPort& ser);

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

}  // namespace serial_link::detail
