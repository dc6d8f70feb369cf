#include "ctl/watch.hpp"

#include "ctl/record.hpp"
#include "link/journal.hpp"
#include "link/serial_link.hpp"
#include "protocol/console.hpp"

#include <QDateTime>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <functional>
#include <string>

namespace ctl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto reopen_every = std::chrono::seconds(1);

// One field of a sample: the reading's text, or empty when no usable reply came.
std::string field(QSerialPort& ser, const char* action, const std::function<std::string()>& read)
{
    try {
        std::string text;
        serial_link::journaled(ser, action, [&] { text = read(); });
        return text;
    } catch (const protocol::ShortReply& failure) {
        protocol::print_diagnostic(std::string("watch: ") + action + ": " + failure.what());
        return {};
    }
}

// The port is gone (the loss has been said): opens it again every second
// until it opens.
void reopen(QSerialPort& ser, const QString& port)
{
    for (;;) {
        serial_link::sleep_until(Clock::now() + reopen_every);
        try {
            serial_link::open_port(ser, port);
        } catch (const serial_link::LinkError&) {
            continue;
        }
        serial_link::journal_note(ser, "connect", "ok");
        protocol::print_diagnostic("watch: serial port \"" + port.toStdString() + "\" is open again; the watch goes on");
        return;
    }
}

void print_row(std::FILE* record, const std::string& time, const std::string& speed, const std::string& length)
{
    const std::string row = time + "," + speed + "," + length;
    if (!record) {
        protocol::print_line(row);
        return;
    }
    if (std::fprintf(record, "%s\n", row.c_str()) < 0 || std::fflush(record) != 0)
        throw std::runtime_error("writing the record failed: " + std::string(std::strerror(errno)));
    auto shown = [](const std::string& value, const char* unit) {
        return value.empty() ? std::string("(no reading)") : value + " " + unit;
    };
    protocol::print_line(time + "  speed " + shown(speed, "m/min") + "  length " + shown(length, "m"));
}

}  // namespace

protocol::Byte fresh_length_reading(QSerialPort& ser)
{
    serial_link::discard_input(ser);
    return serial_link::length_reading(ser);
}

void watch(QSerialPort& ser, const QString& port, const Command& command, std::FILE* record)
{
    serial_link::on_port_lost(ser, [](const std::string& message) {
        protocol::print_diagnostic(message + "; opening it again every second");
    });
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(command.interval_seconds));
    if (!record)
        protocol::print_line(record_header);
    const Clock::time_point t0 = Clock::now();
    // The first slot boundary at or after now.
    auto next_slot = [&](long long after) {
        if (interval.count() == 0)
            return after + 1;
        const auto elapsed = Clock::now() - t0;
        const long long ahead = (elapsed.count() + interval.count() - 1) / interval.count();
        return std::max(after + 1, ahead);
    };
    long long slot = 0;
    for (long long rows = 0; command.count == 0 || rows < command.count; slot = next_slot(slot)) {
        serial_link::sleep_until(t0 + interval * slot);
        const QString time = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
        std::string speed, length;
        try {
            speed = field(ser, "monitor-speed", [&] { return protocol::speed_text(serial_link::speed_reading(ser)); });
            length = field(ser, "monitor-length", [&] { return protocol::length_text(fresh_length_reading(ser)); });
        } catch (const serial_link::Interrupted&) {
            throw;
        } catch (const serial_link::LinkError&) {
            if (ser.isOpen())
                throw;
            reopen(ser, port);
            continue;
        }
        print_row(record, time.toStdString(), speed, length);
        ++rows;
    }
}

}  // namespace ctl
