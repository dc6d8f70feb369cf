#include "ctl/run.hpp"

#include "ctl/keep.hpp"
#include "ctl/program_run.hpp"
#include "runner/sample.hpp"
#include "ctl/signals.hpp"
#include "ctl/watch.hpp"
#include "history/run.hpp"
#include "link/journal.hpp"
#include "link/serial_link.hpp"
#include "protocol/console.hpp"
#include "protocol/protocol.hpp"
#include "protocol/reply_text.hpp"

#include <exception>
#include <memory>
#include <string>

namespace ctl {

namespace {

using protocol::print_line;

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
        const protocol::Byte b = runner::fresh_length_reading(ser);
        print_line(std::to_string(b));
        print_line("length " + protocol::length_text(b) + " m");
        print_line(protocol::reply_as_list(serial_link::read_reply(ser)));
        return;
    }
    case Kind::watch: return watch(ser, port, command, record);
    case Kind::program: break;  // run on its own by run_commands
    }
}

// With --stop-on-interrupt: Stop goes out at once, stale input dropped first,
// and its reply is printed as the stop command prints it. False, said on
// standard error, when it could not be sent: the machine may still be climbing.
bool stop_after_signal(QSerialPort& ser, const QString& port)
{
    if (!ser.isOpen()) {
        protocol::print_diagnostic("stop: Stop could not be sent: the serial port \"" + port.toStdString()
                                   + "\" is gone (the device was lost): the machine may still be climbing");
        return false;
    }
    const Command stop{Kind::stop, "stop", {}};
    serial_link::resume_waits();
    try {
        serial_link::journaled(ser, "stop", [&] {
            serial_link::discard_input(ser);
            show_reply(ser, stop, protocol::stop_frame);
        });
        return true;
    } catch (const serial_link::Interrupted&) {
        return true;  // a second signal cut Stop's reply short: the frame went out whole
    } catch (const std::exception& failure) {
        protocol::print_diagnostic("stop: Stop could not be sent: " + std::string(failure.what())
                                   + ": the machine may still be climbing");
        return false;
    }
}

}  // namespace

int run_commands(QSerialPort& ser, const RunSettings& settings, const std::vector<Command>& commands,
                 const std::vector<File>& records)
{
    const SignalsEndTheRun ended_by_signals(settings.program || settings.stop_on_interrupt);
    const protocol::ConsoleAside console_aside;  // ends first: what waits is written under the handlers
    try {
        serial_link::journaled(ser, "connect", [&] { serial_link::open_port(ser, settings.port); });
    } catch (const std::exception& failure) {
        protocol::print_diagnostic(std::string("connect: ") + failure.what());
        return 1;
    }
    if (settings.program) {
        const Command& command = commands.front();
        std::unique_ptr<KeptRun> kept;
        if (settings.keep_in) {
            if (!command.desk.isEmpty())
                history::use_desk_name(command.desk);
            try {
                kept = std::make_unique<KeptRun>(ser, command.program_file, *settings.keep_in, command.climber);
            } catch (const std::exception& failure) {
                protocol::print_diagnostic(std::string("program: the run cannot be kept: ") + failure.what());
                serial_link::close_port(ser);
                return 1;
            }
        }
        const runner::Ending ending = run_program(ser, settings.port, *settings.program, command,
                                                  kept ? kept->record() : records.front().get());
        serial_link::journaled(ser, "close", [&] { serial_link::close_port(ser); });
        if (kept)
            kept->keep(ending, *settings.program, settings.port);
        suspend_after_ctrl_z();
        return ending.status;
    }
    bool ended_last_watch = false;
    for (std::size_t i = 0; i < commands.size() && !ending_signal(); ++i) {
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
            // A watch that cannot write its record (a full disk) ends as a
            // signal would end it: the operator asked for Stop at its end.
            const bool record_failed = command.kind == Kind::watch && !dynamic_cast<const serial_link::LinkError*>(&failure);
            if (record_failed && settings.stop_on_interrupt && stop_after_signal(ser, settings.port))
                protocol::print_diagnostic(command.word + ": the record cannot be written; Stop sent");
            serial_link::close_port(ser);
            return 1;
        }
    }
    const int signal_number = ending_signal();
    bool stopped = true;
    if (signal_number && settings.stop_on_interrupt)
        stopped = stop_after_signal(ser, settings.port);
    serial_link::journaled(ser, "close", [&] { serial_link::close_port(ser); });
    if (stopped && settings.stop_on_interrupt)
        suspend_after_ctrl_z();
    if (!stopped)
        return 1;
    if (!signal_number || (ended_last_watch && signal_number != suspend_signal))
        return 0;
    return 128 + signal_number;
}

}  // namespace ctl
