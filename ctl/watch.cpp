#include "ctl/watch.hpp"

#include "ctl/record.hpp"
#include "link/serial_link.hpp"
#include "runner/reopen.hpp"
#include "runner/sample.hpp"
#include "protocol/console.hpp"

#include <algorithm>
#include <chrono>

namespace ctl {

namespace {

using runner::Sample;

using Clock = std::chrono::steady_clock;

void print_row(RecordRows* record, const Sample& sample)
{
    if (!record) {
        protocol::print_line(sample.time + "," + sample.speed + "," + sample.length);
        return;
    }
    record->write(sample);
    protocol::print_line(runner::sample_line(sample));
}

}  // namespace

void watch(QSerialPort& ser, const QString& port, const Command& command, RecordRows* record)
{
    serial_link::on_port_lost(ser, [](const std::string& message) {
        protocol::print_diagnostic(message + "; opening it again every 0.1 s");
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
        Sample sample;
        try {
            sample = runner::take_sample(ser, "watch");
        } catch (const serial_link::Interrupted&) {
            throw;
        } catch (const serial_link::LinkError&) {
            if (ser.isOpen())
                throw;
            runner::reopen(ser, port);
            protocol::print_diagnostic("watch: serial port \"" + port.toStdString()
                                       + "\" is open again; the watch goes on");
            continue;
        }
        print_row(record, sample);
        ++rows;
    }
}

}  // namespace ctl
