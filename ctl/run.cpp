#include "ctl/run.hpp"

#include "ctl/watch.hpp"
#include "link/journal.hpp"
#include "link/serial_link.hpp"
#include "protocol/console.hpp"
#include "protocol/protocol.hpp"
#include "protocol/reply_text.hpp"

#include <csignal>
#include <exception>
#include <string>

#include <unistd.h>

namespace ctl {

namespace {

using protocol::print_line;

volatile std::sig_atomic_t signal_seen = 0;

// The first signal asks the link to stop waiting; the run ends where it is.
// The second ends the program at once.
void on_signal(int number)
{
    if (signal_seen)
        _exit(128 + number);
    signal_seen = number;
    serial_link::interrupt_waits();
}

class SignalsEndTheRun {
public:
    SignalsEndTheRun()
    {
        signal_seen = 0;
        serial_link::enable_interrupts();
        serial_link::resume_waits();
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &interrupt_);
        sigaction(SIGTERM, &action, &terminate_);
    }
    ~SignalsEndTheRun()
    {
        sigaction(SIGINT, &interrupt_, nullptr);
        sigaction(SIGTERM, &terminate_, nullptr);
    }
    SignalsEndTheRun(const SignalsEndTheRun&) = delete;
    SignalsEndTheRun& operator=(const SignalsEndTheRun&) = delete;

private:
    struct sigaction interrupt_ {};
    struct sigaction terminate_ {};
};

// The reply as the panel prints it; a command that nobody answered says so,
// since a Stop that nobody answered must never pass unseen.
void show_reply(QSerialPort& ser, const Command& command, std::span<const protocol::Byte> frame)
{
    const std::vector<std::uint8_t> reply = serial_link::exchange(ser, frame);
    print_line(protocol::reply_as_list(reply));
    if (reply.empty())
        protocol::print_diagnostic(command.word + ": no reply within 1 s");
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

void run_one(QSerialPort& ser, const QString& port, const Command& command, std::FILE* record)
{
    switch (command.kind) {
    case Kind::local: return show_reply(ser, command, protocol::local_mode_frame);
    case Kind::remote: return show_reply(ser, command, protocol::remote_mode_frame);
    case Kind::start: return show_reply(ser, command, protocol::start_frame);
    case Kind::stop: return show_reply(ser, command, protocol::stop_frame);
    case Kind::monitor_all: return show_reply(ser, command, protocol::monitor_all_frame);
    case Kind::speed: return show_reply(ser, command, protocol::speed_frame(limited(command, protocol::speed_max)));
    case Kind::angle: return show_reply(ser, command, protocol::angle_frame(limited(command, protocol::angle_max)));
    case Kind::send: return show_reply(ser, command, command.frame);
    case Kind::monitor_speed: {
        const protocol::Byte b = serial_link::speed_reading(ser);
        print_line(std::to_string(b));
        print_line("speed " + protocol::speed_text(b) + " m/min");
        return;
    }
    case Kind::monitor_length: {
        const protocol::Byte b = fresh_length_reading(ser);
        print_line(std::to_string(b));
        print_line("length " + protocol::length_text(b) + " m");
        print_line(protocol::reply_as_list(serial_link::read_reply(ser)));
        return;
    }
    case Kind::watch: return watch(ser, port, command, record);
    }
}

// With --stop-on-interrupt: Stop goes out at once, stale input dropped first,
// and its reply is printed as the stop command prints it.
void stop_after_signal(QSerialPort& ser)
{
    const Command stop{Kind::stop, "stop", {}};
    serial_link::resume_waits();
    try {
        serial_link::journaled(ser, "stop", [&] {
            serial_link::discard_input(ser);
            show_reply(ser, stop, protocol::stop_frame);
        });
    } catch (const std::exception& failure) {
        protocol::print_diagnostic("stop: " + std::string(failure.what()));
    }
}

}  // namespace

int run_commands(QSerialPort& ser, const RunSettings& settings, const std::vector<Command>& commands,
                 const std::vector<File>& records)
{
    const SignalsEndTheRun ended_by_signals;
    try {
        serial_link::journaled(ser, "connect", [&] { serial_link::open_port(ser, settings.port); });
    } catch (const std::exception& failure) {
        protocol::print_diagnostic(std::string("connect: ") + failure.what());
        return 1;
    }
    bool ended_last_watch = false;
    for (std::size_t i = 0; i < commands.size() && !signal_seen; ++i) {
        const Command& command = commands[i];
        serial_link::on_port_lost(ser, [](const std::string& message) {
            protocol::print_diagnostic(message + "; port closed, the remaining commands are not run");
        });
        try {
            // A watch's journal lines are its readings, each under its own word.
            auto run = [&] { run_one(ser, settings.port, command, records[i].get()); };
            if (command.kind == Kind::watch)
                run();
            else
                serial_link::journaled(ser, command.word, run);
        } catch (const serial_link::Interrupted&) {
            ended_last_watch = command.kind == Kind::watch && i + 1 == commands.size();
            break;
        } catch (const std::exception& failure) {
            protocol::print_diagnostic(command.word + ": " + failure.what());
            serial_link::close_port(ser);
            return 1;
        }
    }
    const int signal_number = signal_seen;
    if (signal_number && settings.stop_on_interrupt && ser.isOpen())
        stop_after_signal(ser);
    serial_link::journaled(ser, "close", [&] { serial_link::close_port(ser); });
    if (!signal_number || ended_last_watch)
        return 0;
    return 128 + signal_number;
}

}  // namespace ctl
