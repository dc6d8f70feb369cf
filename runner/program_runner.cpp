#include "runner/program_runner.hpp"

#include "link/journal.hpp"
#include "link/serial_link.hpp"
#include "protocol/answers.hpp"
#include "protocol/protocol.hpp"
#include "runner/reopen.hpp"
#include "runner/seam.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace runner {

const char* outcome_word(Outcome outcome)
{
    switch (outcome) {
    case Outcome::finished: return "finished";
    case Outcome::stopped: return "stopped";
    case Outcome::signalled: return "signalled";
    case Outcome::closed: return "closed";
    case Outcome::late: return "late";
    case Outcome::no_reply: return "no_reply";
    case Outcome::lost: return "lost";
    case Outcome::failed: return "failed";
    }
    return "failed";
}

namespace {

using Clock = MachineClock;
using Steady = std::chrono::steady_clock;

// A sample is two readings of 0.1 s + 1 s each; one is started only where it
// ends this long before the next step is due. A speed asked for by Harder or
// Easier goes out only where its exchange ends before then, too: otherwise
// the next step's set-points carry it.
constexpr auto exchange_takes = serial_link::reply_wait + serial_link::read_timeout;
constexpr auto sample_takes = 2 * exchange_takes;
constexpr auto sample_margin = std::chrono::milliseconds(100);
constexpr auto progress_every = std::chrono::seconds(1);
constexpr std::chrono::seconds lost_device_wait{10};
// A step found later than this past its due time ends the program: the
// machine's schedule is not kept, and overdue steps never go out in a burst.
constexpr auto latest_step = std::chrono::seconds(1);
constexpr auto least_left_to_resume = std::chrono::seconds(1);
constexpr int offset_limit = protocol::speed_max;

// A set-point or Start that nobody answered: the program cannot know the machine's state.
class NoReply : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TooLate : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Since Pause's Stop the machine stands still. A pause that came once t0
// was set moves the schedule on by its length at Resume's Start.
struct Pause {
    Clock::time_point since;
    bool moves_schedule = false;
};

// Remote, then step 1's angle, speed and Start; after a pause, the current
// step's, from Remote where Pause cut it short.
struct SettingUp {
    bool remote_answered = false;
    std::optional<Pause> resuming;  // back from this pause, until Start is answered
};

enum class SetPoints { none, named, every };

struct InStep {
    SetPoints due = SetPoints::none;                 // the step's own, before anything else
    std::optional<Clock::time_point> slot_reached;  // the slot a wait ended at, its sample not yet taken
};

struct Sampling {};

struct Paused {
    Pause pause;
    bool stop_due = true;           // Pause's Stop has not gone out yet
    bool remote_answered = false;   // where Resume sets up from
};

struct Stopping {
    Outcome outcome = Outcome::finished;
    std::string why;
    int status = 0;
    bool after_reopening = false;  // the lost device is open again
};

struct Reopening {};
struct Ended {};

using State = std::variant<SettingUp, InStep, Sampling, Paused, Stopping, Reopening, Ended>;

const char* yes_no(bool yes)
{
    return yes ? "yes" : "no";
}

std::int64_t wall_ms(Clock::time_point when)
{
    const auto wall = std::chrono::system_clock::now()
        + std::chrono::duration_cast<std::chrono::system_clock::duration>(when - Clock::now());
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
}

constexpr const char* unanswered =
    "Stop was sent and not answered: make sure the machine has stopped (is it switched on, and in remote mode?)";
constexpr int broken_pipe = 13;  // SIGPIPE: standard output closed by its reader
constexpr int suspend = 20;      // SIGTSTP: Ctrl+Z

class Runner {
public:
    Runner(QSerialPort& ser, const Settings& settings, const workout::Program& program, Observer& observer)
        : ser_(ser), settings_(settings), plan_(program), program_(program), observer_(observer)
    {
    }

    int run()
    {
        serial_link::on_port_lost(ser_, [this](const std::string& message) {
            observer_.said(message + "; the program has ended: no more frames");
        });
        observer_.state_changed(describe());
        while (!is<Ended>()) {
            try {
                if (is<SettingUp>())
                    set_up();
                else if (is<InStep>())
                    climb();
                else if (is<Sampling>())
                    sample();
                else if (is<Paused>())
                    stand_still();
                else if (is<Stopping>())
                    send_the_last_stop();
                else if (is<Reopening>())
                    reopen_device();
            } catch (const serial_link::Interrupted&) {
                // An exchange or a wait cut short: what cut it waits in the queue.
                if (is<Sampling>())
                    enter(InStep{});
            } catch (const TooLate& late) {
                stop(Outcome::late, late.what());
            } catch (const NoReply& failure) {
                stop(Outcome::no_reply, failure.what());
            } catch (const serial_link::LinkError& failure) {
                if (!ser_.isOpen())
                    lose_device();
                else
                    stop(Outcome::failed, workout::step_name(program_, current_) + ": " + failure.what());
            } catch (const std::exception& failure) {
                stop(Outcome::failed, std::string("program: ") + failure.what());
            }
        }
        return ending_.status;
    }

    // The runner's state as one line: the state and its own data.
    std::string describe() const
    {
        const std::string in = workout::step_name(program_, current_);
        if (const auto* s = std::get_if<SettingUp>(&state_))
            return std::string("setting up: Remote answered ") + yes_no(s->remote_answered)
                + (s->resuming ? ", resuming in " + in : "");
        if (const auto* s = std::get_if<InStep>(&state_))
            return "in " + in
                + (s->due == SetPoints::every   ? ", every set-point due"
                       : s->due == SetPoints::named ? ", its set-points due"
                                                    : "");
        if (is<Sampling>())
            return "sampling in " + in;
        if (const auto* s = std::get_if<Paused>(&state_))
            return "paused in " + in + (s->stop_due ? ", Stop due" : ", Stop sent");
        if (const auto* s = std::get_if<Stopping>(&state_))
            return std::string("stopping: ") + outcome_word(s->outcome)
                + (s->after_reopening ? ", the device open again" : "");
        if (is<Reopening>())
            return "reopening the device";
        return std::string("ended: ") + outcome_word(ending_.outcome) + ", Stop answered "
            + yes_no(ending_.stop_answered);
    }

private:
    template <typename S>
    bool is() const
    {
        return std::holds_alternative<S>(state_);
    }

    // Every transition goes through here, and is told.
    void enter(State next)
    {
        state_ = std::move(next);
        observer_.state_changed(describe());
    }

    // The pause the machine stands still in: paused, or set up again after it until Start is answered.
    std::optional<Pause> standing_still() const
    {
        if (const auto* s = std::get_if<Paused>(&state_))
            return s->pause;
        if (const auto* s = std::get_if<SettingUp>(&state_))
            return s->resuming;
        return std::nullopt;
    }

    // Start answered since the last pause: the step is under way.
    bool started() const
    {
        return is<InStep>() || is<Sampling>();
    }

    // --- the schedule ---

    Clock::time_point due(long seconds) const { return t0_ + shift_ + std::chrono::seconds(seconds); }
    const workout::Step& step() const { return program_.steps[current_]; }
    Clock::time_point step_end() const { return due(step().start_seconds + step().duration_seconds); }
    bool last_step() const { return current_ + 1 == program_.steps.size(); }
    int signal_number() const { return settings_.ending_signal ? settings_.ending_signal() : 0; }

    // --- the event queue ---

    // Everything pressed or signalled so far comes into the runner's queue;
    // the interrupt that announced it is taken back here, and only here, in
    // one atomic step. The ending signal is read from its own flag each
    // time as well, so that one whose handler runs at any moment of this
    // is seen now or at the next look, never lost.
    void take_events()
    {
        serial_link::take_interrupt();
        interrupt_taken_seam();
        if (const int number = signal_number(); number && !stop_asked_)
            stop_asked_ = number;
        if (!settings_.controls)
            return;
        while (const std::optional<Press> press = settings_.controls->take()) {
            if (*press == Press::stop && !stop_asked_)
                stop_asked_ = stop_press;
            else if (*press == Press::close && !stop_asked_)
                stop_asked_ = close_press;
            else
                events_.push_back(*press);
        }
        if (const int net = settings_.controls->take_intensity(); net != 0)
            change_offset(net);
    }

    // Acts on the oldest events the state takes; true when the state changed.
    bool react()
    {
        take_events();
        if (stop_asked_ && !is<Stopping>() && !is<Reopening>()) {
            stop_for_what_was_asked();
            return true;
        }
        while (!events_.empty()) {
            const Press press = events_.front();
            if (const auto* paused = std::get_if<Paused>(&state_)) {
                // Resume counts once Pause's Stop has gone out; Next step and a second Pause mean nothing here.
                if (press == Press::resume && !paused->stop_due) {
                    events_.pop_front();
                    resume();
                    return true;
                }
                if (press == Press::resume)
                    return false;
                events_.pop_front();
                continue;
            }
            if (press == Press::pause) {
                events_.pop_front();
                pause();
                return true;
            }
            if (press == Press::next_step) {
                if (!started()) {
                    // Taken once Start is answered; a Pause behind it goes first.
                    const auto pause_press = std::find(events_.begin(), events_.end(), Press::pause);
                    if (pause_press == events_.end())
                        return false;
                    events_.erase(pause_press);
                    pause();
                    return true;
                }
                events_.pop_front();
                next_step();
                return true;
            }
            events_.pop_front();  // Resume while not paused
        }
        return false;
    }

    // A wait of an exchange that an interrupt cut short: it ends here where
    // Stop is due (a Stop, a close, a signal, a Pause), or for a sample's
    // reading where Next step is, and goes on for anything else (Next step
    // waits for a set-point's exchange), and always once Stop is under way.
    template <typename Wait>
    void unless_cut(Wait&& wait, bool reading = false)
    {
        for (;;) {
            try {
                wait();
                return;
            } catch (const serial_link::Interrupted&) {
                take_events();
                if (!is<Stopping>() && !is<Reopening>() && cut_due(reading))
                    throw;
            }
        }
    }

    // --- one exchange ---

    // What came for a frame: every byte read, as the journal has it, and
    // where the frame's own reply begins, past a late answer of the frame before.
    struct Reply {
        std::vector<std::uint8_t> came;
        std::size_t own_from = 0;
        bool answered = false;
        std::span<const std::uint8_t> own() const { return std::span(came).subspan(own_from); }
    };

    // A reading is answered by a reply that holds its value; a command only
    // by one that could be its echo.
    static bool answers(std::span<const std::uint8_t> frame, std::span<const std::uint8_t> reply)
    {
        return frame.front() == protocol::monitor_length_frame.front() ? reply.size() > protocol::reading_index
                                                                       : protocol::could_answer_command(reply);
    }

    // Input left from an earlier exchange is dropped, the frame goes out, and
    // its own reply is read, whole, within 0.1 s + 1 s of its last byte.
    // A controller that answers late may answer the frame before this one,
    // which got no answer, during this read: that answer is the earlier
    // frame's, so this frame's own reply is read for another second after
    // it. Stop is then never taken as answered by the echo of the command
    // before it, nor a reading by the reply of the reading before it.
    // `judge`, if set, looks at the frame's own reply before the journal's
    // line ends: what it throws is the line's result.
    // `went_out`, if set, is called once the frame is written, before its reply is awaited.
    Reply exchange(const char* action, std::span<const std::uint8_t> frame,
                   const std::function<void(std::span<const std::uint8_t>)>& judge = {},
                   const std::function<void()>& went_out = {})
    {
        Reply reply;
        const bool reading = frame.front() == protocol::monitor_length_frame.front();
        frame_went_out_ = false;
        const std::vector<std::uint8_t> before = std::exchange(unanswered_frame_, {});
        auto late_answer = [&] { return protocol::late_answer_of(before, reply.came); };
        auto taken = [&] {
            serial_link::reply_taken(ser_, reply.came);
            reply.own_from = late_answer();
            reply.answered = answers(frame, reply.own());
            // A frame without its answer may still get one, during the next read.
            if (frame_went_out_ && !reply.answered)
                unanswered_frame_.assign(frame.begin(), frame.end());
        };
        serial_link::journaled(ser_, action, [&] {
            serial_link::discard_input(ser_);
            serial_link::send_frame(ser_, frame);
            frame_went_out_ = true;
            if (went_out)
                went_out();
            try {
                unless_cut([&] { serial_link::sleep_until(serial_link::reply_due()); }, reading);
                const Steady::time_point deadline = Steady::now() + serial_link::read_timeout;
                unless_cut([&] { serial_link::read_more(ser_, reply.came, deadline); }, reading);
                if (const std::size_t late = late_answer(); late != 0 && late == reply.came.size()) {
                    const Steady::time_point own_deadline = Steady::now() + serial_link::read_timeout;
                    unless_cut([&] { serial_link::read_more(ser_, reply.came, own_deadline); }, reading);
                }
            } catch (...) {
                taken();
                throw;
            }
            taken();
            if (judge)
                judge(reply.own());
        });
        return reply;
    }

    // A Stop said to be sent, and what is known of its answer.
    static std::string unanswered_stop(const Reply& reply)
    {
        if (reply.came.empty())
            return unanswered;
        return "Stop was sent; the reply was not Stop's (" + serial_link::hex_bytes(reply.came)
            + "): make sure the machine has stopped";
    }

    // A Stop, a close, a signal or a Pause in the queue ends the exchange or
    // wait under way; Next step ends a sample's.
    bool cut_due(bool in_a_sample = false) const
    {
        const auto queued = [this](Press press) {
            return std::find(events_.begin(), events_.end(), press) != events_.end();
        };
        return stop_asked_ || (!is<Paused>() && queued(Press::pause)) || (in_a_sample && queued(Press::next_step));
    }

    void take_events_or_cut(bool in_a_sample = false)
    {
        take_events();
        if (cut_due(in_a_sample))
            throw serial_link::Interrupted();
    }

    void exchange_or_fail(const std::string& who, const char* action, std::span<const std::uint8_t> frame)
    {
        // Before every frame: a press or a signal that came meanwhile goes first.
        take_events_or_cut();
        const Reply reply = exchange(action, frame);
        if (reply.came.empty())
            throw NoReply(who + ": no reply within 1 s");
        if (!reply.answered)
            throw NoReply(who + ": the reply was not its answer (" + serial_link::hex_bytes(reply.came) + ")");
    }

    // One reading of a sample, through the runner's own exchange.
    protocol::Byte reading(const char* action, std::span<const std::uint8_t> frame)
    {
        protocol::Byte value = 0;
        exchange(action, frame, [&](std::span<const std::uint8_t> own) { value = protocol::reading_byte(own); });
        return value;
    }

    int speed_wanted(std::size_t k) const
    {
        return std::clamp(plan_.steps[k].speed + offset_, 0, protocol::speed_max);
    }

    void send_angle()
    {
        exchange_or_fail(workout::step_name(program_, current_) + ": angle " + std::to_string(step().angle), "angle",
                         protocol::angle_frame(static_cast<protocol::Byte>(step().angle)));
    }

    void send_speed()
    {
        const int speed = step().speed;
        exchange_or_fail(workout::step_name(program_, current_) + ": speed " + std::to_string(speed), "speed",
                         protocol::speed_frame(static_cast<protocol::Byte>(speed)));
        speed_sent_ = speed;
    }

    // --- the states ---

    void set_up()
    {
        if (react())
            return;
        SettingUp& setting_up = std::get<SettingUp>(state_);
        if (!setting_up.remote_answered) {
            // Marked only once answered: a Remote that Pause cut short goes out
            // again at Resume, since a controller left in local mode ignores
            // every set-point and Start.
            exchange_or_fail("remote", "remote", protocol::remote_mode_frame);
            enter(SettingUp{true, setting_up.resuming});
            return;
        }
        if (ran_.empty())
            announce(0);
        establish(setting_up.resuming);
        enter(InStep{});
    }

    void climb()
    {
        const Clock::time_point now = Clock::now();
        if (now >= step_end()) {
            step_due(now);
            return;
        }
        if (InStep& in_step = std::get<InStep>(state_); in_step.due != SetPoints::none) {
            const SetPoints due = std::exchange(in_step.due, SetPoints::none);
            set_points(due);
            return;
        }
        if (react())
            return;
        if (step().speed != speed_sent_ && now + exchange_takes + sample_margin <= step_end()) {
            send_speed();
            return;
        }
        // Each turn looks at the step's end first: a sample never goes out
        // where the step is due (after a suspend, say).
        const std::optional<Clock::time_point> slot = std::exchange(std::get<InStep>(state_).slot_reached, std::nullopt);
        if (slot || settings_.interval.count() == 0) {
            if (slot.value_or(now) + sample_takes + sample_margin <= step_end()) {
                ++next_slot_;
                enter(Sampling{});
                return;
            }
        }
        const Clock::time_point at = next_sample(now);
        if (at + sample_takes + sample_margin > step_end()) {
            wait_until(step_end());
            return;
        }
        if (wait_until(at))
            std::get<InStep>(state_).slot_reached = at;
    }

    void sample()
    {
        observer_.progress(progress(Clock::now()));
        const Sample taken = take_sample(
            [this](const char* action, std::span<const std::uint8_t> frame) { return reading(action, frame); },
            "program", [this] { between_readings(); }, [this](const std::string& line) { observer_.said(line); });
        enter(InStep{});
        observer_.sampled(taken);
    }

    // Between a sample's two readings: what cuts it does so here, and the
    // newest speed that Harder or Easier asked for goes out where it still
    // ends in time for the next step.
    void between_readings()
    {
        take_events_or_cut(true);
        if (step().speed != speed_sent_ && Clock::now() + 2 * exchange_takes + sample_margin <= step_end())
            send_speed();
    }

    // Paused: Stop once, then nothing until Resume or Stop is pressed.
    void stand_still()
    {
        if (std::get<Paused>(state_).stop_due) {
            take_events();
            if (stop_asked_) {
                stop_for_what_was_asked();
                return;
            }
            observer_.progress(progress(Clock::now()));
            Reply reply;
            try {
                reply = exchange("stop", protocol::stop_frame);
            } catch (const serial_link::Interrupted&) {
                if (!frame_went_out_)
                    throw;
                take_events();
            }
            Paused sent = std::get<Paused>(state_);
            sent.stop_due = false;
            enter(sent);
            if (!reply.answered && !stop_asked_)
                observer_.said("program: paused in " + workout::step_name(program_, current_) + "; "
                               + unanswered_stop(reply));
            return;
        }
        if (react())
            return;
        wait_until(Clock::now() + std::chrono::hours(1));
    }

    // Stop as the run's last frame, then the end.
    void send_the_last_stop()
    {
        take_events();
        close_the_climb();  // the climb ends with Stop's first byte
        Reply reply;
        std::string failure;
        try {
            // Told only once Stop is on the line: telling costs Stop nothing.
            reply = exchange("stop", protocol::stop_frame, {},
                             [this] { observer_.stopping(std::get<Stopping>(state_).outcome); });
        } catch (const serial_link::LinkError& error) {
            if (!ser_.isOpen() && !frame_went_out_ && !std::get<Stopping>(state_).after_reopening) {
                // Lost before Stop could go out: it goes out once the device is back.
                enter(Reopening{});
                return;
            }
            failure = error.what();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        const bool sent = frame_went_out_;
        const bool answered = reply.answered;
        const Stopping stopping = std::get<Stopping>(state_);
        const std::string& why = stopping.why;
        if (stopping.outcome == Outcome::finished) {
            const int number = signal_number();
            if (!sent)
                end(Outcome::finished, 1, false, false,
                    "program: at its end, Stop could not be sent: " + failure + ": the machine may still be climbing");
            else if (answered)
                end(Outcome::finished, number ? 128 + number : 0, true, true, "");
            else
                end(Outcome::finished, number ? 128 + number : 1, true, false,
                    number ? "" : "program: at its end, " + unanswered_stop(reply));
            return;
        }
        if (stopping.after_reopening) {
            if (!sent)
                end(Outcome::lost, 1, false, false,
                    why + " is open again, but Stop could not be sent: " + failure + ": the machine may still be climbing");
            else
                end(Outcome::lost, 1, true, answered,
                    why + " is open again; " + (answered ? std::string("Stop sent and answered") : unanswered_stop(reply))
                        + "; the program does not resume");
            return;
        }
        if (!sent)
            end(stopping.outcome, 1, false, false,
                why + "; Stop could not be sent: " + failure + ": the machine may still be climbing");
        else
            end(stopping.outcome, stopping.status, true, answered,
                why + (answered ? "; Stop sent" : "; " + unanswered_stop(reply)));
    }

    void reopen_device()
    {
        const std::string device = "program: serial port \"" + settings_.port.toStdString() + "\"";
        close_the_climb();
        observer_.progress(progress(Clock::now()));  // the device is lost: said at once, not after the wait
        const bool back = reopen(ser_, settings_.port, lost_device_wait, [this] { take_events(); });
        if (!back) {
            end(Outcome::lost, 1, false, false,
                device + " did not come back within 10 s; Stop could not be sent: the machine may still be climbing");
            return;
        }
        enter(Stopping{Outcome::lost, device, 1, true});
    }

    // --- the transitions ---

    // Step k is the one the machine is in from here on.
    void announce(std::size_t k)
    {
        const Clock::time_point now = Clock::now();
        if (!ran_.empty() && ran_.back().ended_ms == 0)
            ran_.back().ended_ms = wall_ms(now);
        current_ = k;
        speed_sent_ = k == 0 ? -1 : speed_sent_;
        ran_.push_back(StepRun{k, t0_set_ ? wall_ms(now) : 0, 0, program_.steps[k].duration_seconds,
                               plan_.steps[k].speed, program_.steps[k].angle, program_.steps[k].speed});
        observer_.step_began(k, program_, progress(now));
        serial_link::journal_note(ser_, workout::step_action(k + 1, program_.steps[k].label), "ok");
    }

    // The step as a whole: its angle, its speed, Start. At the program's
    // start t0 is its first byte. After a pause the machine stands still
    // until Resume's Start: the schedule moves on by the time from Pause's
    // Stop to Start's first byte, so that the machine climbs for the time
    // the step had left, counted from Start as the machine counts it, and
    // Resume's angle and speed are never lateness; the climb goes on from
    // that byte too.
    void establish(const std::optional<Pause>& resuming)
    {
        const Clock::time_point first_frame = Clock::now();
        if (!t0_set_) {
            t0_ = first_frame;
            t0_set_ = true;
            climbing_since_ = first_frame;
            ran_.back().started_ms = wall_ms(first_frame);
        }
        send_angle();
        send_speed();
        const Clock::time_point start_sent = Clock::now();
        exchange_or_fail(workout::step_name(program_, current_) + ": start", "start", protocol::start_frame);
        if (resuming) {
            if (resuming->moves_schedule) {
                shift_ += start_sent - resuming->since;
                climbing_since_ = start_sent;
            }
            if (!pauses_.empty())
                pauses_.back().ended_ms = wall_ms(start_sent);
        }
    }

    // What the step's own line sets, and the speed where Harder or Easier
    // changed it; after Next step, everything.
    void set_points(SetPoints due)
    {
        const bool all = due == SetPoints::every;
        if (all || step().names_angle)
            send_angle();
        if (all || step().names_speed || step().speed != speed_sent_)
            send_speed();
    }

    // A slot that came as the step changed is passed.
    void begin_step(std::size_t k, SetPoints due)
    {
        announce(k);
        enter(InStep{due, std::nullopt});
    }

    // The current step's time is up: the next one, or the end.
    void step_due(Clock::time_point now)
    {
        if (last_step()) {
            stop(Outcome::finished, "");
            return;
        }
        const auto late = now - due(program_.steps[current_ + 1].start_seconds);
        if (late > latest_step)
            throw TooLate(workout::step_name(program_, current_ + 1) + ": "
                          + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(late).count())
                          + " ms late: the program cannot keep time");
        begin_step(current_ + 1, SetPoints::named);
    }

    void next_step()
    {
        if (last_step()) {
            stop(Outcome::finished, "");
            return;
        }
        shift_ += Clock::now() - due(program_.steps[current_ + 1].start_seconds);
        begin_step(current_ + 1, SetPoints::every);
    }

    // A pause taken while Resume's frames go out is the same pause: the
    // machine has stood still since its Stop.
    void pause()
    {
        const auto* setting_up = std::get_if<SettingUp>(&state_);
        const bool remote_answered = !setting_up || setting_up->remote_answered;
        if (const std::optional<Pause> already = standing_still()) {
            enter(Paused{*already, true, remote_answered});
            return;
        }
        const Clock::time_point now = Clock::now();
        stop_the_climb_clock(now);
        pauses_.push_back(PauseRun{wall_ms(now), 0});
        // A pause before the first step's first frame moves nothing: t0 is that frame.
        enter(Paused{Pause{now, t0_set_}, true, remote_answered});
    }

    // Resume with less than a second left in the last step is the program's end: the machine stays still.
    void resume()
    {
        const Paused paused = std::get<Paused>(state_);
        if (t0_set_ && last_step() && step_end() - paused.pause.since < least_left_to_resume) {
            stop(Outcome::finished, "");
            return;
        }
        enter(SettingUp{paused.remote_answered, paused.pause});
        observer_.progress(progress(Clock::now()));
    }

    // Harder and Easier: one offset from the plan, -20 to +20; each step's
    // speed is its plan's plus the offset, within 0 to 20.
    void change_offset(int by)
    {
        const int before = offset_;
        offset_ = std::clamp(offset_ + by, -offset_limit, offset_limit);
        if (offset_ == before)
            return;
        for (std::size_t k = 0; k < program_.steps.size(); ++k)
            program_.steps[k].speed = k < current_ ? program_.steps[k].speed : speed_wanted(k);
        program_.distance_m = workout::distance_of(program_.steps);
        observer_.plan_changed(program_);
    }

    void stop_for_what_was_asked()
    {
        if (stop_asked_ == stop_press)
            stop(Outcome::stopped, "program: stopped in " + workout::step_name(program_, current_));
        else if (stop_asked_ == close_press)
            stop(Outcome::closed, "program: the window was closed in " + workout::step_name(program_, current_));
        else
            stop_for_signal(stop_asked_);
    }

    void stop_for_signal(int number)
    {
        const std::string why = (number == broken_pipe ? "program: standard output was closed in "
                                 : number == suspend ? "program: stopped by Ctrl+Z in "
                                                     : "program: ended by a signal in ")
            + workout::step_name(program_, current_);
        stop(Outcome::signalled, why, 128 + number);
    }

    void stop(Outcome outcome, const std::string& why, int status = -1)
    {
        if (is<Stopping>())
            return;
        enter(Stopping{outcome, why,
                       status >= 0 ? status : outcome == Outcome::stopped || outcome == Outcome::closed ? 0 : 1});
    }

    void lose_device()
    {
        enter(Reopening{});
    }

    // The machine stops climbing: the time since it began to is climbed.
    void stop_the_climb_clock(Clock::time_point now)
    {
        if (climbing_since_)
            climbed_ += now - *climbing_since_;
        climbing_since_.reset();
    }

    // The climb is over: its time climbed and the open step's and pause's ends.
    void close_the_climb()
    {
        const Clock::time_point now = Clock::now();
        stop_the_climb_clock(now);
        if (!ran_.empty() && ran_.back().ended_ms == 0)
            ran_.back().ended_ms = ran_.back().started_ms ? wall_ms(now) : 0;
        if (!pauses_.empty() && pauses_.back().ended_ms == 0)
            pauses_.back().ended_ms = wall_ms(now);
    }

    void end(Outcome outcome, int status, bool sent, bool answered, const std::string& said)
    {
        if (!said.empty())
            observer_.said(said);
        ending_.outcome = outcome;
        ending_.status = status;
        ending_.stop_sent = sent;
        ending_.stop_answered = answered;
        ending_.steps_done = ran_.empty() ? 0 : current_ + 1;
        ending_.said = said;
        for (StepRun& run : ran_)
            if (run.started_ms != 0) {
                run.speed = program_.steps[run.step].speed;
                ending_.steps.push_back(run);
            }
        ending_.pauses = pauses_;
        ending_.seconds_climbed
            = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(climbed_).count() + 500) / 1000;
        enter(Ended{});
        observer_.ended(ending_);
    }

    // --- waits ---

    // The next sample's start: slots at t0 + j x interval, the first one still ahead.
    Clock::time_point next_sample(Clock::time_point now)
    {
        const auto interval = std::chrono::duration_cast<Clock::duration>(settings_.interval);
        if (interval.count() == 0)
            return now;
        const long long ahead = ((now - t0_).count() + interval.count() - 1) / interval.count();
        next_slot_ = std::max(next_slot_, ahead);
        return t0_ + interval * next_slot_;
    }

    // Until `when` on the machine's clock, the progress told once a second;
    // false when a press woke it first. A hang-up of the port ends it with the loss.
    bool wait_until(Clock::time_point when)
    {
        long long fd = serial_link::descriptor_of(ser_);
        for (Clock::time_point now = Clock::now(); now < when; now = Clock::now()) {
            observer_.progress(progress(now));
            const Steady::time_point piece = steady_time_of(std::min(when, now + progress_every));
            const serial_link::Woke woke = serial_link::sleep_watching(piece, fd);
            if (woke == serial_link::Woke::nudge)
                return false;
            if (woke == serial_link::Woke::hang_up) {
                serial_link::look_at_port(ser_);
                fd = -1;  // no loss after all: the rest of the wait does not spin on it
            }
        }
        return true;
    }

    Progress progress(Clock::time_point now) const
    {
        const std::optional<Pause> still = standing_still();
        // Standing still, the clocks stand too; a pause before t0 left them unset.
        const Clock::time_point clock = still && still->moves_schedule ? still->since : now;
        Progress p;
        p.step = current_;
        p.paused = is<Paused>();
        p.device_lost = is<Reopening>();
        if (!t0_set_) {
            p.step_left_s = step().duration_seconds;
            p.program_left_s = program_.total_seconds;
            p.step_end_ms = wall_ms(now) + p.step_left_s * 1000;
            p.program_end_ms = wall_ms(now) + p.program_left_s * 1000;
            p.step_started_ms = wall_ms(now);
            return p;
        }
        const Clock::duration shift = clock < now ? now - clock : Clock::duration::zero();
        const long elapsed
            = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(clock - t0_ - shift_).count());
        p.step_left_s = std::max(0L, step().start_seconds + step().duration_seconds - elapsed);
        p.program_left_s = std::max(0L, program_.total_seconds - elapsed);
        p.step_end_ms = wall_ms(step_end() + shift);
        p.program_end_ms = wall_ms(due(program_.total_seconds) + shift);
        p.step_started_ms = ran_.back().started_ms;
        return p;
    }

    static constexpr int stop_press = -1;
    static constexpr int close_press = -2;

    QSerialPort& ser_;
    const Settings& settings_;
    const workout::Program plan_;  // as written
    workout::Program program_;     // its speeds as Harder and Easier leave them
    Observer& observer_;
    State state_ = SettingUp{};
    // The event queue: presses in order, and the Stop, close or signal that goes before them all.
    std::deque<Press> events_;
    int stop_asked_ = 0;  // a signal's number, stop_press or close_press
    int offset_ = 0;
    Clock::time_point t0_{};
    bool t0_set_ = false;
    Clock::duration shift_{};  // how far Pause and Next step moved the schedule
    std::size_t current_ = 0;
    long long next_slot_ = 1;
    int speed_sent_ = -1;
    // The line's own record of the last exchange: whether its frame went out,
    // and the frame itself where no answer came, whose late answer the next read may meet.
    bool frame_went_out_ = false;
    std::vector<std::uint8_t> unanswered_frame_;
    std::optional<Clock::time_point> climbing_since_;  // unset while the machine stands still
    Clock::duration climbed_{};
    std::vector<StepRun> ran_;  // each step announced, in order
    std::vector<PauseRun> pauses_;
    Ending ending_;
};

}  // namespace

int run_program(QSerialPort& ser, const Settings& settings, const workout::Program& program, Observer& observer)
{
    return Runner(ser, settings, program, observer).run();
}

}  // namespace runner
