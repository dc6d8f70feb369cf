#pragma once

// Runs a workout program on an open port, for tovrane-ctl and tovrane-workout
// alike: Remote; the first step's angle and speed; Start; each later step's
// set-points at t0 plus the steps before it, t0 being the first byte of the
// first step's first frame; samples between them, a sample started only
// where it ends before the next step is due; Stop after the last step. The
// program started the machine, so every other end sends Stop first. What the
// runner does goes to an Observer, which each program shows in its own way.
//
// The runner is one state machine, its state one value: the state and that
// state's own data, told to the Observer at every transition as one line.
// Presses (Controls) and signals are events in one queue, read before every
// frame and during every wait and read; a step's own frames go out before
// any press is looked at. The ending signal is also read from its own flag
// at every read of the queue, so that none is lost.
//
//   state          its data                 what it does             event or moment -> transition, next state
//   setting up     Remote answered;         Remote, then the step's  Stop, close, signal -> stop, stopping
//                  the pause it resumes     angle, speed and Start   Pause -> pause, paused
//                  from, if any                                      Start answered -> in step k; after a pause
//                                                                      the schedule moves on by it
//                                                                    (a Next waits until Start is answered)
//   in step k      the set-points due       k's set-points, then     k's end due -> begin_step(k+1), in step k+1;
//                  (none, the named ones,   waits for the next         more than 1 s late -> stop (late), stopping;
//                  every one); the slot     sample or k's end          the last step -> stop (finished), stopping
//                  a wait ended at                                   Next -> next_step, in step k+1, every set-point
//                                                                    Harder, Easier -> the newest speed, one frame
//                                                                    a sample's slot -> sampling
//                                                                    Stop, close, signal -> stop, stopping
//                                                                    Pause -> pause, paused
//   sampling                                speed and length         done -> in step k; Stop, Pause cut it short
//                                           readings
//   paused         since when; whether      Stop once, then nothing  Resume (after that Stop) -> setting up, resuming;
//                  Stop is still due                                   with under 1 s left in the last step
//                                                                      -> stop (finished), stopping
//                                                                    Stop, close, signal -> stop, stopping
//   stopping       the outcome, the line    Stop, stale input        -> ended; presses and signals change nothing
//                  said, the status         dropped; its reply
//                                           read out whole
//   reopening                               the lost device's name,  back -> stopping; 10 s -> ended
//                                           every 0.1 s for 10 s     Stop, close, signal: Stop once it is back
//   ended          the Ending               the Ending is told
//
// A set-point, Start or Stop counts as answered only by a reply that could
// be its echo (a whole frame with its checksum, not a reading's reply); a
// set-point or Start without one stops the run (no reply). A reading
// without a usable reply only says a line, and the run goes on. A device
// lost in any state but ended leads to reopening; any other failure to stopping.

#include "runner/controls.hpp"
#include "runner/machine_clock.hpp"
#include "runner/sample.hpp"
#include "workout/program.hpp"

#include <QSerialPort>
#include <QString>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace runner {

// Where the run is, as a person reads it off the clocks.
struct Progress {
    std::size_t step = 0;      // index into the program's steps
    long step_left_s = 0;      // of the current step
    long program_left_s = 0;
    bool paused = false;
    // Wall-clock times (ms since the epoch) of the current step's end and the
    // program's, as the schedule stands now.
    std::int64_t step_end_ms = 0;
    std::int64_t program_end_ms = 0;
    // When the current step began, as the journal has it: its first frame
    // (the first step's, before it goes out: now).
    std::int64_t step_started_ms = 0;
    bool device_lost = false;  // the device is being opened again: only Stop is taken
};

enum class Outcome {
    finished,     // the last step ended; Stop sent
    stopped,      // Stop pressed
    signalled,    // a signal or a closed standard output
    closed,       // the window was closed
    late,         // a step came more than a second past its due time
    no_reply,     // a set-point or Start nobody answered
    lost,         // the device went away
    failed,       // anything else: a record that cannot be written, say
};

// The outcome's word, as a run's summary and history keep it.
const char* outcome_word(Outcome outcome);

// A step as it ran; times are wall-clock ms since the epoch.
struct StepRun {
    std::size_t step = 0;          // index into the program's steps
    std::int64_t started_ms = 0;   // its first frame
    std::int64_t ended_ms = 0;     // the next step's first frame, or the run's Stop
    long planned_seconds = 0;
    int planned_speed = 0;
    int angle = 0;
    int speed = 0;                 // after Harder and Easier, when it ended
};

// From Pause's Stop to Resume's Start (or the run's end): the machine stood still.
struct PauseRun {
    std::int64_t started_ms = 0;
    std::int64_t ended_ms = 0;
};

struct Ending {
    Outcome outcome = Outcome::finished;
    int status = 0;              // the exit status tovrane-ctl ends with
    bool stop_sent = false;      // the run's last Stop went out whole on the line
    bool stop_answered = false;
    std::size_t steps_done = 0;  // steps begun, the current one included
    std::string said;            // the last line said of the end, empty for a plain finish
    std::vector<StepRun> steps;  // each step as it ran, in order
    std::vector<PauseRun> pauses;
    // From the first step's first frame to the run's Stop, each pause left
    // out from its Stop to Resume's Start: what the steps actually ran, a
    // step cut by Next step counting only the time it ran. Rounded to the
    // nearest second; the one figure every program shows and keeps.
    long seconds_climbed = 0;
};

class Observer {
public:
    virtual ~Observer() = default;
    // Step k's frames are about to go out.
    virtual void step_began(std::size_t k, const workout::Program& program, const Progress& progress) = 0;
    // Throwing ends the run as a failure, with Stop.
    virtual void sampled(const Sample& sample) = 0;
    // About once a second while the run waits, and at each change.
    virtual void progress(const Progress& progress) = 0;
    // Harder or Easier changed the speeds of the current step and those after it.
    virtual void plan_changed(const workout::Program& program) = 0;
    // A diagnostic line, in the order things happened.
    virtual void said(const std::string& line) = 0;
    // The run's last Stop is on the line, for `outcome`: ended() follows once
    // its reply is read (a second at most, ten where the device was lost and
    // came back). Told on the runner's thread just after the frame was
    // written, so it returns at once: nothing that waits on a disk, a
    // database, or a lock another thread may hold for long.
    virtual void stopping(Outcome) {}
    virtual void ended(const Ending& ending) = 0;
    // The runner's state, as one line, at the start and at every transition.
    virtual void state_changed(const std::string&) {}
};

struct Settings {
    QString port;                                   // as typed: a lost device is opened again by it
    std::chrono::steady_clock::duration interval;   // between samples; 0: one after the other
    int (*ending_signal)() = nullptr;               // the signal that ended the run, or 0
    Controls* controls = nullptr;                   // presses, where a person has buttons
};

// The exit status: 0 for the program's end and for Stop pressed; 128 + the
// signal's number; 1 for every failure, and when Stop was not answered at
// the end. A lost device: the name is opened again every 0.1 s for up to
// 10 s, and Stop is sent on it if it comes back; the program never resumes.
int run_program(QSerialPort& ser, const Settings& settings, const workout::Program& program, Observer& observer);

}  // namespace runner
