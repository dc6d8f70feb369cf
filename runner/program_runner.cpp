#include "runner/program_runner.hpp"

#include "link/journal.hpp"
#include "link/serial_link.hpp"
#include "protocol/protocol.hpp"
#include "runner/reopen.hpp"

#include <algorithm>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>

namespace runner {

namespace {

using Clock = std::chrono::steady_clock;
using workout::clock_text;

// A sample is two readings of 0.1 s + 1 s each; one is started only where it
// ends this long before the next step is due.
constexpr auto sample_takes = 2 * (serial_link::reply_wait + serial_link::read_timeout);
constexpr auto sample_margin = std::chrono::milliseconds(100);
constexpr auto progress_every = std::chrono::seconds(1);
constexpr std::chrono::seconds lost_device_wait{10};
// A step found later than this past its due time ends the program: the
// machine's schedule is not kept, and overdue steps never go out in a burst.
constexpr auto latest_step = std::chrono::seconds(1);

// A set-point or Start that nobody answered: the program cannot know the machine's state.
class NoReply : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TooLate : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Stop pressed; Next step pressed on the last step.
struct StopPressed {};
struct ProgramDone {};

std::string step_name(const workout::Program& program, std::size_t k)
{
    const std::string& label = program.steps[k].label;
    return "step " + std::to_string(k + 1) + (label.empty() ? "" : " (" + label + ")");
}

std::int64_t wall_ms(Clock::time_point when)
{
    const auto wall = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                             when - Clock::now());
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
}

double distance_of(const workout::Program& program)
{
    double metres = 0;
    for (const workout::Step& step : program.steps)
        metres += step.speed * static_cast<double>(step.duration_seconds) / 60.0;
    return metres;
}

class Runner {
public:
    Runner(QSerialPort& ser, const Settings& settings, const workout::Program& program, Observer& observer)
        : ser_(ser), settings_(settings), program_(program), observer_(observer)
    {
    }

    int run()
    {
        serial_link::on_port_lost(ser_, [this](const std::string& message) {
            observer_.said(message + "; the program has ended: no more frames");
        });
        try {
            steps();
        } catch (const StopPressed&) {
            return after_press();
        } catch (const ProgramDone&) {
        } catch (const serial_link::Interrupted&) {
            return after_signal();
        } catch (const TooLate& late) {
            return after_failure(late.what(), Outcome::late);
        } catch (const NoReply& failure) {
            return after_failure(failure.what(), Outcome::no_reply);
        } catch (const serial_link::LinkError& failure) {
            if (!ser_.isOpen())
                return after_loss();
            return after_failure(step_name(program_, current_) + ": " + failure.what(), Outcome::failed);
        } catch (const std::exception& failure) {
            return after_failure(std::string("program: ") + failure.what(), Outcome::failed);
        }
        return finish();
    }

private:
    Clock::time_point due(long seconds) const { return t0_ + offset_ + std::chrono::seconds(seconds); }
    const workout::Step& step() const { return program_.steps[current_]; }
    Clock::time_point step_end() const { return due(step().start_seconds + step().duration_seconds); }
    bool last_step() const { return current_ + 1 == program_.steps.size(); }

    // The program, one state change at a time; every frame goes out here, so
    // that a press taken meanwhile only changes what the next turn sends.
    void steps()
    {
        for (;;) {
            try {
                apply_intensity();
                if (!remote_done_) {
                    exchange_or_fail("remote", "remote", protocol::remote_mode_frame);
                    remote_done_ = true;
                }
                if (!announced_) {
                    announce(0);
                    announced_ = true;
                }
                if (paused_) {
                    stand_still();
                    continue;
                }
                if (!started_) {
                    establish();
                    continue;
                }
                if (set_points_due_) {
                    set_points_due_ = false;
                    set_points();
                }
                run_until(step_end());
                if (last_step())
                    return;
                const auto late = Clock::now() - due(program_.steps[current_ + 1].start_seconds);
                if (late > latest_step)
                    throw TooLate(step_name(program_, current_ + 1) + ": "
                                  + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(late).count())
                                  + " ms late: the program cannot keep time");
                announce(current_ + 1);
                set_points_due_ = true;
            } catch (const serial_link::Interrupted&) {
                take_presses();
            }
        }
    }

    int signal_number() const { return settings_.ending_signal ? settings_.ending_signal() : 0; }

    // What interrupted the run: a signal ends it; presses change its state.
    void take_presses()
    {
        if (signal_number() || !settings_.controls)
            throw serial_link::Interrupted("interrupted");
        serial_link::resume_waits();
        while (const std::optional<Press> press = settings_.controls->take()) {
            switch (*press) {
            case Press::stop: throw StopPressed{};
            case Press::pause:
                if (!paused_) {
                    paused_ = true;
                    pause_stop_due_ = true;
                }
                break;
            case Press::resume:
                if (paused_ && !pause_stop_due_) {
                    paused_ = false;
                    resuming_ = true;
                    started_ = false;
                }
                break;
            case Press::next_step:
                if (!started_ || paused_)
                    break;
                if (last_step())
                    throw ProgramDone{};
                offset_ += Clock::now() - due(program_.steps[current_ + 1].start_seconds);
                announce(current_ + 1);
                set_points_due_ = true;
                break;
            case Press::harder:
            case Press::easier: break;  // counted apart, see apply_intensity
            }
        }
        if (signal_number())
            throw serial_link::Interrupted("interrupted");
    }

    void exchange_or_fail(const std::string& who, const char* action, std::span<const std::uint8_t> frame)
    {
        serial_link::journaled(ser_, action, [&] {
            if (serial_link::exchange(ser_, frame).empty())
                throw NoReply(who + ": no reply within 1 s");
        });
    }

    void announce(std::size_t k)
    {
        current_ = k;
        observer_.step_began(k, program_, progress(Clock::now()));
        serial_link::journal_note(ser_, workout::step_action(k + 1, program_.steps[k].label), "ok");
    }

    void send_angle()
    {
        exchange_or_fail(step_name(program_, current_) + ": angle " + std::to_string(step().angle), "angle",
                         protocol::angle_frame(static_cast<protocol::Byte>(step().angle)));
    }

    void send_speed()
    {
        exchange_or_fail(step_name(program_, current_) + ": speed " + std::to_string(step().speed), "speed",
                         protocol::speed_frame(static_cast<protocol::Byte>(step().speed)));
    }

    // The current step as a whole: its angle, its speed, Start. At the
    // program's start t0 is its first byte; after a pause, the schedule moves
    // on by the time from Pause's Stop to this first frame.
    void establish()
    {
        const Clock::time_point now = Clock::now();
        if (!t0_set_) {
            t0_ = now;
            t0_set_ = true;
        }
        if (resuming_) {
            offset_ += now - paused_at_;
            resuming_ = false;
            observer_.progress(progress(now));
        }
        set_points_due_ = false;
        send_angle();
        send_speed();
        exchange_or_fail(step_name(program_, current_) + ": start", "start", protocol::start_frame);
        started_ = true;
    }

    // What the step's own line sets; the rest is kept.
    void set_points()
    {
        if (step().names_angle)
            send_angle();
        if (step().names_speed)
            send_speed();
    }

    // Paused: Stop once, then nothing until Resume or Stop is pressed.
    void stand_still()
    {
        if (pause_stop_due_) {
            paused_at_ = Clock::now();
            pause_stop_due_ = false;
            observer_.progress(progress(paused_at_));
            if (!send_stop())
                observer_.said("program: paused in " + step_name(program_, current_) + "; " + unanswered);
        }
        if (serial_link::sleep_until_nudged(Clock::now() + std::chrono::hours(1)))
            apply_intensity();
    }

    // Harder and Easier: the current step's speed and every later step's one
    // up or down, within 0 to 20; the current one goes out at once while climbing.
    void apply_intensity()
    {
        if (!settings_.controls)
            return;
        for (int net = settings_.controls->take_intensity(); net != 0; net -= net > 0 ? 1 : -1) {
            const int by = net > 0 ? 1 : -1;
            const int before = step().speed;
            for (std::size_t k = current_; k < program_.steps.size(); ++k)
                program_.steps[k].speed = std::clamp(program_.steps[k].speed + by, 0, protocol::speed_max);
            program_.distance_m = distance_of(program_);
            observer_.plan_changed(program_);
            if (step().speed != before && started_ && !paused_)
                send_speed();
        }
    }

    Progress progress(Clock::time_point now) const
    {
        const Clock::time_point clock = paused_ || resuming_ ? paused_at_ : now;
        Progress p;
        p.step = current_;
        p.paused = paused_;
        if (!t0_set_) {
            p.step_left_s = step().duration_seconds;
            p.program_left_s = program_.total_seconds;
            p.step_end_ms = wall_ms(now) + p.step_left_s * 1000;
            p.program_end_ms = wall_ms(now) + p.program_left_s * 1000;
            return p;
        }
        const Clock::duration shift = clock < now ? now - clock : Clock::duration::zero();
        const long elapsed = static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(clock - t0_ - offset_).count());
        p.step_left_s = std::max(0L, step().start_seconds + step().duration_seconds - elapsed);
        p.program_left_s = std::max(0L, program_.total_seconds - elapsed);
        p.step_end_ms = wall_ms(step_end() + shift);
        p.program_end_ms = wall_ms(due(program_.total_seconds) + shift);
        return p;
    }

    // The next sample's start: slots at t0 + j x interval, the first one still ahead.
    Clock::time_point next_sample(Clock::time_point now)
    {
        const Clock::duration interval = settings_.interval;
        if (interval.count() == 0)
            return now;
        const long long ahead = ((now - t0_).count() + interval.count() - 1) / interval.count();
        next_slot_ = std::max(next_slot_, ahead);
        return t0_ + interval * next_slot_;
    }

    // Samples, and the progress, until `when`.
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
            observer_.progress(progress(now));
            if (serial_link::sleep_until_nudged(std::min(when, now + progress_every)))
                apply_intensity();
        }
    }

    void sample()
    {
        observer_.progress(progress(Clock::now()));
        const Sample taken = take_sample(
            ser_, "program", [this] { apply_intensity(); }, [this](const std::string& line) { observer_.said(line); });
        observer_.sampled(taken);
    }

    // Stop, stale input dropped first; false when it was not answered.
    bool send_stop()
    {
        serial_link::resume_waits();
        bool answered = false;
        serial_link::journaled(ser_, "stop", [&] {
            serial_link::discard_input(ser_);
            answered = !serial_link::exchange(ser_, protocol::stop_frame).empty();
        });
        return answered;
    }

    static constexpr const char* unanswered =
        "Stop was sent and not answered: make sure the machine has stopped (is it switched on, and in remote mode?)";

    std::size_t steps_done() const { return announced_ ? current_ + 1 : 0; }

    int end(Outcome outcome, int status, bool sent, bool answered, const std::string& said)
    {
        if (!said.empty())
            observer_.said(said);
        observer_.ended(Ending{outcome, status, sent, answered, steps_done(), said});
        return status;
    }

    // Stop after an end that is not the program's; the status, or 1 when Stop could not be sent.
    int stop_on_the_way_out(const std::string& why, Outcome outcome, int status)
    {
        try {
            const bool answered = send_stop();
            return end(outcome, status, true, answered, why + (answered ? "; Stop sent" : std::string("; ") + unanswered));
        } catch (const std::exception& failure) {
            return end(outcome, 1, false, false,
                       why + "; Stop could not be sent: " + failure.what() + ": the machine may still be climbing");
        }
    }

    // The last step is over: Stop, as the program's own end.
    int finish()
    {
        try {
            const bool answered = send_stop();
            return end(Outcome::finished, answered ? 0 : 1, true, answered,
                       answered ? "" : std::string("program: at its end, ") + unanswered);
        } catch (const serial_link::Interrupted&) {
            // After Stop's frame: only its reply was cut short.
            const int number = signal_number();
            return end(Outcome::finished, number ? 128 + number : 0, true, false, "");
        } catch (const std::exception& failure) {
            return end(Outcome::finished, 1, false, false,
                       "program: at its end, Stop could not be sent: " + std::string(failure.what())
                           + ": the machine may still be climbing");
        }
    }

    int after_press()
    {
        return stop_on_the_way_out("program: stopped in " + step_name(program_, current_), Outcome::stopped, 0);
    }

    int after_signal()
    {
        const int number = signal_number();
        const std::string why = (number == broken_pipe ? "program: standard output was closed in "
                                 : number == suspend ? "program: stopped by Ctrl+Z in "
                                                     : "program: ended by a signal in ")
            + step_name(program_, current_);
        return stop_on_the_way_out(why, Outcome::signalled, 128 + number);
    }

    int after_failure(const std::string& what, Outcome outcome)
    {
        return stop_on_the_way_out(what, outcome, 1);
    }

    int after_loss()
    {
        const std::string device = "program: serial port \"" + settings_.port.toStdString() + "\"";
        bool back = false;
        try {
            back = reopen(ser_, settings_.port, lost_device_wait);
        } catch (const serial_link::Interrupted&) {
            return end(Outcome::lost, 1, false, false,
                       device + ": waiting for it to come back was interrupted; Stop could not be sent: the machine "
                                "may still be climbing");
        }
        if (!back)
            return end(Outcome::lost, 1, false, false,
                       device + " did not come back within 10 s; Stop could not be sent: the machine may still be "
                                "climbing");
        try {
            const bool answered = send_stop();
            return end(Outcome::lost, 1, true, answered,
                       device + " is open again; "
                           + (answered ? std::string("Stop sent and answered") : std::string(unanswered))
                           + "; the program does not resume");
        } catch (const std::exception& failure) {
            return end(Outcome::lost, 1, false, false,
                       device + " is open again, but Stop could not be sent: " + failure.what()
                           + ": the machine may still be climbing");
        }
    }

    static constexpr int broken_pipe = 13;  // SIGPIPE: standard output closed by its reader
    static constexpr int suspend = 20;      // SIGTSTP: Ctrl+Z

    QSerialPort& ser_;
    const Settings& settings_;
    workout::Program program_;  // its speeds as Harder and Easier leave them
    Observer& observer_;
    Clock::time_point t0_{};
    bool t0_set_ = false;
    Clock::duration offset_{};  // how far Pause and Next step moved the schedule
    std::size_t current_ = 0;
    long long next_slot_ = 1;
    bool remote_done_ = false;
    bool announced_ = false;
    bool started_ = false;
    bool set_points_due_ = false;
    bool paused_ = false;
    bool pause_stop_due_ = false;
    bool resuming_ = false;
    Clock::time_point paused_at_{};
};

}  // namespace

int run_program(QSerialPort& ser, const Settings& settings, const workout::Program& program, Observer& observer)
{
    return Runner(ser, settings, program, observer).run();
}

}  // namespace runner
