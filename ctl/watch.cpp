#include "ctl/watch.hpp"

#include "link/serial_link.hpp"
#include "protocol/console.hpp"
#include "protocol/protocol.hpp"

#include <QDateTime>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

namespace ctl {

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int)
{
    stop_requested = 1;
}

// Ctrl+C and SIGTERM end the watch, not the program, while it runs.
class StopSignals {
public:
    StopSignals()
    {
        stop_requested = 0;
        interrupt_ = std::signal(SIGINT, request_stop);
        terminate_ = std::signal(SIGTERM, request_stop);
    }
    ~StopSignals()
    {
        std::signal(SIGINT, interrupt_);
        std::signal(SIGTERM, terminate_);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    void (*interrupt_)(int);
    void (*terminate_)(int);
};

// Sleeps until `when` in short steps, so that a stop request is seen soon.
void sleep_until(Clock::time_point when)
{
    constexpr auto step = std::chrono::milliseconds(50);
    while (!stop_requested && Clock::now() < when)
        std::this_thread::sleep_for(std::min<Clock::duration>(step, when - Clock::now()));
}

// One field of a sample: the reading's text, or empty when no usable reply came.
std::string field(const char* reading, const std::function<std::string()>& read)
{
    try {
        return read();
    } catch (const protocol::ShortReply& failure) {
        protocol::print_diagnostic(std::string("watch: ") + reading + ": " + failure.what());
        return {};
    }
}

}  // namespace

void watch(QSerialPort& ser, const Command& command)
{
    const StopSignals stop_signals;
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(command.interval_seconds));
    protocol::print_line("time,speed_m_min,length_m");
    Clock::time_point next = Clock::now();
    for (long long sample = 0; command.count == 0 || sample < command.count; ++sample) {
        sleep_until(next);
        if (stop_requested)
            break;
        const Clock::time_point started = Clock::now();
        const QString time = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
        const std::string speed = field("speed", [&] { return protocol::speed_text(serial_link::speed_reading(ser)); });
        const std::string length
            = field("length", [&] { return protocol::length_text(serial_link::length_reading(ser)); });
        protocol::print_line(time.toStdString() + "," + speed + "," + length);
        // Back to back when a sample takes longer than the interval.
        next = std::max(started + interval, Clock::now());
    }
}

}  // namespace ctl
