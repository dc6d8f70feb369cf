#include "ctl/run.hpp"

#include "ctl/watch.hpp"
#include "link/serial_link.hpp"
#include "protocol/console.hpp"
#include "protocol/protocol.hpp"
#include "protocol/reply_text.hpp"

#include <exception>
#include <string>

namespace ctl {

namespace {

using protocol::print_line;

void show_reply(QSerialPort& ser, std::span<const protocol::Byte> frame)
{
    print_line(protocol::reply_as_list(serial_link::exchange(ser, frame)));
}

// As the panel limits a typed value, and says so where the panel would
// rewrite the entry.
protocol::Byte limited(const Command& command, int max)
{
    const protocol::Limited value = protocol::limit_number(command.value, max);
    if (value.limited) {
        const bool above = !command.value.negative;
        protocol::print_diagnostic(command.word + " " + protocol::to_decimal(command.value) + " is "
                                   + (above ? "above " + std::to_string(max) : std::string("below 0"))
                                   + ": sent " + std::to_string(value.value));
    }
    return static_cast<protocol::Byte>(value.value);
}

void run_one(QSerialPort& ser, const Command& command)
{
    switch (command.kind) {
    case Kind::local: return show_reply(ser, protocol::local_mode_frame);
    case Kind::remote: return show_reply(ser, protocol::remote_mode_frame);
    case Kind::start: return show_reply(ser, protocol::start_frame);
    case Kind::stop: return show_reply(ser, protocol::stop_frame);
    case Kind::monitor_all: return show_reply(ser, protocol::monitor_all_frame);
    case Kind::speed: return show_reply(ser, protocol::speed_frame(limited(command, protocol::speed_max)));
    case Kind::angle: return show_reply(ser, protocol::angle_frame(limited(command, protocol::angle_max)));
    case Kind::monitor_speed: {
        const protocol::Byte b = serial_link::speed_reading(ser);
        print_line(std::to_string(b));
        print_line("speed " + protocol::speed_text(b) + " m/min");
        return;
    }
    case Kind::monitor_length: {
        const protocol::Byte b = serial_link::length_reading(ser);
        print_line(std::to_string(b));
        print_line("length " + protocol::length_text(b) + " m");
        print_line(protocol::reply_as_list(serial_link::read_reply(ser)));
        return;
    }
    case Kind::watch: return watch(ser, command);
    }
}

}  // namespace

int run_commands(QSerialPort& ser, const QString& port, const std::vector<Command>& commands)
{
    serial_link::on_port_lost(ser, [](const std::string& message) { protocol::print_diagnostic(message); });
    try {
        serial_link::open_port(ser, port);
    } catch (const std::exception& failure) {
        protocol::print_diagnostic(std::string("connect: ") + failure.what());
        return 1;
    }
    for (const Command& command : commands) {
        try {
            run_one(ser, command);
        } catch (const std::exception& failure) {
            protocol::print_diagnostic(command.word + ": " + failure.what());
            serial_link::close_port(ser);
            return 1;
        }
    }
    serial_link::close_port(ser);
    return 0;
}

}  // namespace ctl
