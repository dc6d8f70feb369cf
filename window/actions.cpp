#include "window/actions.hpp"

#include "link/serial_link.hpp"
#include "protocol/reply_text.hpp"
#include "protocol/console.hpp"
#include "protocol/entry_number.hpp"
#include "window/leaving.hpp"
#include "window/main_window.hpp"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>

#include <stdexcept>
#include <string>

namespace panel {

namespace {

using protocol::EntryNumber;
using protocol::print_line;

// Sends the frame, waits, and shows the reply.
void send_and_show(QSerialPort& ser, QWidget& root, std::span<const protocol::Byte> frame)
{
    serial_link::send_frame(ser, frame);
    serial_link::wait_before_reading();
    print_received_msg(ser, root);
}

QLabel& label(QWidget& root, const char* name)
{
    return control<QLabel>(root, name);
}

EntryNumber read_entry(QLineEdit& entry)
{
    try {
        return protocol::read_entry_number(entry.text().toStdString());
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(entry.objectName().toStdString()
                                    + " does not hold a whole number (digits with an optional sign)");
    }
}

// Limits the number to 0..max; the entry's text is replaced only when the
// number was out of range, so what the operator typed otherwise stays.
protocol::Byte limit_entry(QLineEdit& entry, const EntryNumber& number, int max)
{
    const protocol::Limited limited = protocol::limit_number(number, max);
    if (limited.limited)
        entry.setText(QString::number(limited.value));
    return static_cast<protocol::Byte>(limited.value);
}

}  // namespace

void connect(QSerialPort& ser, QWidget& root)
{
    serial_link::open_port(ser, control<QLineEdit>(root, "ent_comport").text());
    label(root, "lbl_status_connection").setText(QStringLiteral("Connected...."));
}

void close(QSerialPort& ser)
{
    before_the_panel_ends(ser);
    print_line("Closing Tovrane serial");
    serial_link::close_port(ser);
    QCoreApplication::exit(0);
}

void set_local_mode(QSerialPort& ser, QWidget& root)
{
    send_and_show(ser, root, protocol::local_mode_frame);
}

void set_remote_mode(QSerialPort& ser, QWidget& root)
{
    send_and_show(ser, root, protocol::remote_mode_frame);
}

void start_climb(QSerialPort& ser, QWidget& root)
{
    climbing_may_have_started(ser);
    send_and_show(ser, root, protocol::start_frame);
}

void stop_climb(QSerialPort& ser, QWidget& root)
{
    send_and_show(ser, root, protocol::stop_frame);
    climbing_stopped(ser);
}

void mon_all(QSerialPort& ser, QWidget& root)
{
    send_and_show(ser, root, protocol::monitor_all_frame);
}

void print_received_msg(QSerialPort& ser, QWidget& root)
{
    const std::vector<std::uint8_t> ser_list = serial_link::read_reply(ser);
    print_line(protocol::reply_as_list(ser_list));
    label(root, "lbl_rx_msg").setText(QString::fromStdString(protocol::reply_as_line(ser_list)));
}

void set_speed(QSerialPort& ser, QWidget& root)
{
    auto& entry = control<QLineEdit>(root, "ent_speed");
    const protocol::Byte speed = limit_entry(entry, read_entry(entry), protocol::speed_max);
    send_and_show(ser, root, protocol::speed_frame(speed));
}

void set_an(QSerialPort& ser, QWidget& root, int k)
{
    auto& entry = control<QLineEdit>(root, ("ent_an" + std::to_string(k)).c_str());
    const EntryNumber number = read_entry(entry);
    if (k == 1)
        print_line(protocol::to_decimal(number));
    send_msg_angle(ser, root, limit_entry(entry, number, protocol::angle_max));
}

void send_msg_angle(QSerialPort& ser, QWidget& root, protocol::Byte angle)
{
    send_and_show(ser, root, protocol::angle_frame(angle));
}

void mon_speed(QSerialPort& ser, QWidget& root)
{
    const protocol::Byte b = serial_link::speed_reading(ser);
    print_line(std::to_string(b));
    label(root, "lbl_speed_msg").setText(QString::fromStdString(protocol::speed_text(b)));
}

void mon_pulses_qty(QSerialPort& ser, QWidget& root)
{
    const protocol::Byte b = serial_link::length_reading(ser);
    label(root, "lbl_pulses_msg").setText(QString::fromStdString(protocol::length_text(b)));
    print_line(std::to_string(b));
    print_received_msg(ser, root);
}

}  // namespace panel
