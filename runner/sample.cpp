#include "runner/sample.hpp"

#include "link/durable_file.hpp"
#include "link/journal.hpp"
#include "link/serial_link.hpp"
#include "protocol/console.hpp"

#include <QDateTime>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace runner {

namespace {

// One field of a sample: the reading's text, or empty when no usable reply came.
std::string field(const Reading& read, const std::string& who, const char* action,
                  std::span<const protocol::Byte> frame, std::string (*text)(protocol::Byte), const Say& say)
{
    try {
        return text(read(action, frame));
    } catch (const protocol::ShortReply& failure) {
        const std::string line = who + ": " + action + ": " + failure.what();
        if (say)
            say(line);
        else
            protocol::print_diagnostic(line);
        return {};
    }
}

}  // namespace

protocol::Byte fresh_length_reading(QSerialPort& ser)
{
    serial_link::discard_input(ser);
    return serial_link::length_reading(ser);
}

Sample take_sample(const Reading& read, const std::string& who, const std::function<void()>& between, const Say& say)
{
    Sample sample{QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString(), {}, {}};
    sample.speed = field(read, who, "monitor-speed", protocol::monitor_speed_frame, protocol::speed_text, say);
    if (between)
        between();
    sample.length = field(read, who, "monitor-length", protocol::monitor_length_frame, protocol::length_text, say);
    return sample;
}

Sample take_sample(QSerialPort& ser, const std::string& who, const std::function<void()>& between, const Say& say)
{
    const Reading on_the_link = [&ser](const char* action, std::span<const protocol::Byte> frame) {
        protocol::Byte value = 0;
        serial_link::journaled(ser, action, [&] {
            serial_link::discard_input(ser);
            value = protocol::reading_byte(serial_link::exchange(ser, frame));
        });
        return value;
    };
    return take_sample(on_the_link, who, between, say);
}

std::FILE* create_record(const std::string& path)
{
    std::FILE* record = std::fopen(path.c_str(), "wbx");
    if (!record)
        return nullptr;
    if (!serial_link::write_durably(record, std::string(record_header) + "\n") || !serial_link::sync_folder_of(path)) {
        const int error = errno;
        std::fclose(record);
        errno = error;
        return nullptr;
    }
    return record;
}

void write_row(std::FILE* record, const Sample& sample)
{
    if (!serial_link::write_durably(record, sample.time + "," + sample.speed + "," + sample.length + "\n"))
        throw std::runtime_error("writing the record failed: " + std::string(std::strerror(errno)));
}

std::string sample_line(const Sample& sample)
{
    auto shown = [](const std::string& value, const char* unit) {
        return value.empty() ? std::string("(no reading)") : value + " " + unit;
    };
    return sample.time + "  speed " + shown(sample.speed, "m/min") + "  length " + shown(sample.length, "m");
}

}  // namespace runner
