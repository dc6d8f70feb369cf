#include "window/leaving.hpp"

#include "link/journal.hpp"
#include "link/serial_link.hpp"
#include "protocol/console.hpp"
#include "protocol/protocol.hpp"
#include "protocol/reply_text.hpp"

#include <QEvent>
#include <QObject>

#include <exception>
#include <string>

namespace panel {

namespace {

// What the panel knows of its machine, kept on the port like its journal.
class Climbing : public QObject {
public:
    explicit Climbing(QSerialPort& ser) : QObject(&ser) {}
    bool may_be_climbing = false;
    bool stop_on_close = false;
};

Climbing& climbing_of(QSerialPort& ser)
{
    for (QObject* child : ser.children())
        if (auto* kept = dynamic_cast<Climbing*>(child))
            return *kept;
    return *new Climbing(ser);
}

void send_stop(QSerialPort& ser)
{
    serial_link::send_frame(ser, protocol::stop_frame);
    climbing_stopped(ser);
    serial_link::wait_before_reading();
    const std::vector<std::uint8_t> reply = serial_link::read_reply(ser);
    protocol::print_line(protocol::reply_as_list(reply));
    if (reply.empty())
        protocol::print_diagnostic("stop: no reply within 1 s: the machine may still be climbing");
}

class WindowCloseWatch : public QObject {
public:
    WindowCloseWatch(QSerialPort& ser, QWidget& root) : QObject(&root), ser_(ser), root_(root)
    {
        root.installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == &root_ && event->type() == QEvent::Close)
            before_the_panel_ends(ser_);
        return false;
    }

private:
    QSerialPort& ser_;
    QWidget& root_;
};

}  // namespace

void climbing_may_have_started(QSerialPort& ser)
{
    climbing_of(ser).may_be_climbing = true;
}

void climbing_stopped(QSerialPort& ser)
{
    climbing_of(ser).may_be_climbing = false;
}

void set_stop_on_close(QSerialPort& ser, bool enabled)
{
    climbing_of(ser).stop_on_close = enabled;
}

void before_the_panel_ends(QSerialPort& ser)
{
    const Climbing& climbing = climbing_of(ser);
    if (!climbing.may_be_climbing)
        return;
    if (!climbing.stop_on_close) {
        protocol::print_diagnostic("the machine may still be climbing: this panel sent Start and no Stop since "
                                   "(--stop-on-close sends Stop as the panel ends)");
        return;
    }
    try {
        serial_link::journaled(ser, "stop", [&] { send_stop(ser); });
    } catch (const std::exception& failure) {
        protocol::print_diagnostic("stop: Stop could not be sent: " + std::string(failure.what())
                                   + ": the machine may still be climbing");
    }
}

void watch_the_window_close(QSerialPort& ser, QWidget& root)
{
    new WindowCloseWatch(ser, root);
}

}  // namespace panel
