#include "ctl/program_run.hpp"

#include "cli/terminal.hpp"
#include "ctl/reopen.hpp"
#include "ctl/sample.hpp"
#include "ctl/signals.hpp"
#include "link/journal.hpp"
#include "link/serial_link.hpp"
#include "protocol/console.hpp"
#include "protocol/protocol.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <span>
#include <string>
#include <vector>

namespace ctl {

namespace {

using Clock = std::chrono::steady_clock;
using workout::clock_text;

// A sample is two readings of 0.1 s + 1 s each; one is started only where it
// ends this long before the next step is due.
constexpr auto sample_takes = 2 * (serial_link::reply_wait + serial_link::read_timeout);
constexpr auto sample_margin = std::chrono::milliseconds(100);
constexpr auto status_every = std::chrono::seconds(1);
constexpr std::chrono::seconds lost_device_wait{10};

// Standard output as the person sees it: lines that stay, and on a terminal
// one status line under them that is rewritten in place.
class Console {
public:
    Console() : terminal_(cli::is_terminal(stdout)) {}
    ~Console() { clear(); }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    void line(const std::string& text)
    {
        clear();
        protocol::print_line(text);
        if (!status_.empty())
            protocol::print_text(status_);
    }
    void status(const std::string& text)
    {
        if (!terminal_)
            return;
        status_ = text;
        protocol::print_text("\r\033[K" + status_);
    }
    void clear()
    {
        if (!terminal_ || status_.empty())
            return;
        protocol::print_text("\r\033[K");
        status_.clear();
    }

private:
    bool terminal_;
    std::string status_;
};

// A set-point or Start that nobody answered: the program cannot know the machine's state.
class NoReply : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string step_name(const workout::Program& program, std::size_t k)
{
    const std::string& label = program.steps[k].label;
    return "step " + std::to_string(k + 1) + (label.empty() ? "" : " (" + label + ")");
}

std::string step_line(const workout::Program& program, std::size_t k)
{
    const workout::Step& step = program.steps[k];
    return clock_text(step.start_seconds) + "  step " + std::to_string(k + 1) + " of "
        + std::to_string(program.steps.size()) + (step.label.empty() ? "" : "  " + step.label) + "  speed "
        + std::to_string(step.speed) + "  angle " + std::to_string(step.angle);
}

class Runner {
public:
    Runner(QSerialPort& ser, const QString& port, const workout::Program& program, const Command& command,
           std::FILE* record)
        : ser_(ser), port_(port), program_(program), record_(record),
          interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(command.interval_seconds)))
    {
    }

    int run()
    {
        serial_link::on_port_lost(ser_, [](const std::string& message) {
            protocol::print_diagnostic(message + "; the program has ended: no more frames");
        });
        try {
            exchange_or_fail("remote", "remote", protocol::remote_mode_frame);
            t0_ = Clock::now();
            for (std::size_t k = 0; k < program_.steps.size(); ++k) {
                if (k > 0)
                    run_until(due(program_.steps[k].start_seconds));
                begin_step(k);
                if (k == 0)
                    exchange_or_fail(step_name(program_, 0) + ": start", "start", protocol::start_frame);
            }
            run_until(due(program_.total_seconds));
        } catch (const serial_link::Interrupted&) {
            return after_signal();
        } catch (const NoReply& failure) {
            return after_failure(failure.what());
        } catch (const serial_link::LinkError& failure) {
            if (!ser_.isOpen())
                return after_loss();
            return after_failure(step_name(program_, current_) + ": " + failure.what());
        } catch (const std::exception& failure) {
            return after_failure(std::string("program: ") + failure.what());
        }
        return finish();
    }

private:
    Clock::time_point due(long seconds) const { return t0_ + std::chrono::seconds(seconds); }

    void exchange_or_fail(const std::string& who, const char* action, std::span<const std::uint8_t> frame)
    {
        serial_link::journaled(ser_, action, [&] {
            if (serial_link::exchange(ser_, frame).empty())
                throw NoReply(who + ": no reply within 1 s");
        });
    }

    void begin_step(std::size_t k)
    {
        current_ = k;
        const workout::Step& step = program_.steps[k];
        console_.line(step_line(program_, k));
        serial_link::journal_note(ser_, workout::step_action(k + 1, step.label), "ok");
        const std::string who = step_name(program_, k);
        if (k == 0 || step.names_angle)
            exchange_or_fail(who + ": angle " + std::to_string(step.angle), "angle",
                             protocol::angle_frame(static_cast<protocol::Byte>(step.angle)));
        if (k == 0 || step.names_speed)
            exchange_or_fail(who + ": speed " + std::to_string(step.speed), "speed",
                             protocol::speed_frame(static_cast<protocol::Byte>(step.speed)));
    }

    // The next sample's start: slots at t0 + j x interval, the first one still ahead.
    Clock::time_point next_sample(Clock::time_point now)
    {
        if (interval_.count() == 0)
            return now;
        const long long ahead = ((now - t0_).count() + interval_.count() - 1) / interval_.count();
        next_slot_ = std::max(next_slot_, ahead);
        return t0_ + interval_ * next_slot_;
    }

    // Samples, and the status line, until `when`.
    void run_until(Clock::time_point when)
    {
        for (Clock::time_point now = Clock::now(); now < when; now = Clock::now()) {
            const Clock::time_point at = next_sample(now);
            if (at + sample_takes + sample_margin > when) {
                wait_until(when);
                return;
            }
            wait_until(at);
            sample();
            ++next_slot_;
        }
    }

    void wait_until(Clock::time_point when)
    {
        for (Clock::time_point now = Clock::now(); now < when; now = Clock::now()) {
            show_status(now);
            serial_link::sleep_until(std::min(when, now + status_every));
        }
        serial_link::sleep_until(when);
    }

    void sample()
    {
        show_status(Clock::now());
        const Sample taken = take_sample(ser_, "program");
        if (record_)
            write_row(record_, taken);
        if (!taken.speed.empty())
            last_speed_ = taken.speed + " m/min";
        if (!taken.length.empty())
            last_length_ = taken.length + " m";
        console_.line(sample_line(taken));
    }

    void show_status(Clock::time_point now)
    {
        const long elapsed = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now - t0_).count());
        const workout::Step& step = program_.steps[current_];
        const long step_left = std::max(0L, step.start_seconds + step.duration_seconds - elapsed);
        const long all_left = std::max(0L, program_.total_seconds - elapsed);
        console_.status("step " + std::to_string(current_ + 1) + " of " + std::to_string(program_.steps.size())
                        + (step.label.empty() ? "" : " " + step.label) + "  " + clock_text(step_left)
                        + " left  program " + clock_text(all_left) + " left  speed " + last_speed_ + "  length "
                        + last_length_);
    }

    // Stop, stale input dropped first; false, said on standard error, when it was not answered.
    bool send_stop()
    {
        serial_link::resume_waits();
        bool answered = false;
        serial_link::journaled(ser_, "stop", [&] {
            serial_link::discard_input(ser_);
            answered = !serial_link::exchange(ser_, protocol::stop_frame).empty();
        });
        if (!answered)
            protocol::print_diagnostic("program: Stop sent, but no reply within 1 s: make sure the machine has stopped");
        return answered;
    }

    // Stop after an end that is not the program's; false when it could not be sent.
    bool stop_on_the_way_out(const std::string& why)
    {
        console_.clear();
        try {
            send_stop();
            return true;
        } catch (const std::exception& failure) {
            protocol::print_diagnostic(why + "; Stop could not be sent: " + failure.what()
                                       + ": the machine may still be climbing");
            return false;
        }
    }

    // The last step is over: Stop, as the program's own end.
    int finish()
    {
        console_.clear();
        try {
            const bool answered = send_stop();
            console_.line(clock_text(program_.total_seconds) + "  end of the program  Stop sent");
            return answered ? 0 : 1;
        } catch (const serial_link::Interrupted&) {
            return 128 + ending_signal();  // after Stop's frame: only its reply was cut short
        } catch (const std::exception& failure) {
            protocol::print_diagnostic("program: at its end, Stop could not be sent: " + std::string(failure.what())
                                       + ": the machine may still be climbing");
            return 1;
        }
    }

    int after_signal()
    {
        const int number = ending_signal();
        const std::string why = (number == broken_pipe_signal ? "program: standard output was closed in "
                                                              : "program: ended by a signal in ")
            + step_name(program_, current_);
        if (!stop_on_the_way_out(why))
            return 1;
        protocol::print_diagnostic(why + "; Stop sent");
        return 128 + number;
    }

    int after_failure(const std::string& what)
    {
        if (!stop_on_the_way_out(what))
            return 1;
        protocol::print_diagnostic(what + "; Stop sent");
        return 1;
    }

    int after_loss()
    {
        console_.clear();
        const std::string device = "program: serial port \"" + port_.toStdString() + "\"";
        bool back = false;
        try {
            back = reopen(ser_, port_, lost_device_wait);
        } catch (const serial_link::Interrupted&) {
            protocol::print_diagnostic(device + ": waiting for it to come back was interrupted; Stop could not be "
                                       "sent: the machine may still be climbing");
            return 1;
        }
        if (!back) {
            protocol::print_diagnostic(device + " did not come back within 10 s; Stop could not be sent: the machine "
                                       "may still be climbing");
            return 1;
        }
        try {
            if (send_stop())
                protocol::print_diagnostic(device + " is open again; Stop sent and answered; the program does not "
                                           "resume");
        } catch (const std::exception& failure) {
            protocol::print_diagnostic(device + " is open again, but Stop could not be sent: " + failure.what()
                                       + ": the machine may still be climbing");
        }
        return 1;
    }

    QSerialPort& ser_;
    const QString& port_;
    const workout::Program& program_;
    std::FILE* record_;
    Clock::duration interval_;
    Console console_;
    Clock::time_point t0_{};
    std::size_t current_ = 0;
    long long next_slot_ = 1;
    std::string last_speed_ = "-";
    std::string last_length_ = "-";
};

}  // namespace

void print_timeline(const workout::Program& program)
{
    for (std::size_t k = 0; k < program.steps.size(); ++k) {
        const workout::Step& step = program.steps[k];
        protocol::print_line(clock_text(step.start_seconds) + "  step " + std::to_string(k + 1) + " of "
                             + std::to_string(program.steps.size()) + "  for " + clock_text(step.duration_seconds)
                             + "  speed " + std::to_string(step.speed) + "  angle " + std::to_string(step.angle)
                             + (step.label.empty() ? "" : "  " + step.label));
    }
    protocol::print_line("total " + clock_text(program.total_seconds) + "  planned distance "
                         + workout::distance_text(program.distance_m) + " m");
}

int run_program(QSerialPort& ser, const QString& port, const workout::Program& program, const Command& command,
                std::FILE* record)
{
    return Runner(ser, port, program, command, record).run();
}

}  // namespace ctl
