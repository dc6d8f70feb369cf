#pragma once

// Sound cues for the climber, who watches the wall and not the screen: a
// short tone 3, 2 and 1 s before each step changes, and a long one at the
// program's end. When they are due is worked out here, from the schedule the
// runner reports; what they sound like is a CueSound's, which a test replaces.

#include "runner/program_runner.hpp"

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

namespace workout_window {

enum class Cue { countdown, end };

class CueSound {
public:
    virtual ~CueSound() = default;
    virtual void play(Cue cue) = 0;
    // Whether a cue played now would be heard: false with no audio device.
    virtual bool has_output() const { return true; }
};

// The tones through Qt Multimedia's default output; the audio system is
// asked for only when the first cue sounds or its device is asked about.
std::unique_ptr<CueSound> make_tone_sound();

class CueSchedule : public QObject {
public:
    explicit CueSchedule(std::unique_ptr<CueSound> sound);

    void set_sound(std::unique_ptr<CueSound> sound) { sound_ = std::move(sound); }
    void set_enabled(bool on);
    bool enabled() const { return enabled_; }
    bool has_output() const { return sound_ && sound_->has_output(); }

    // A run begins: no cue of an earlier run is left.
    void begin();
    // The schedule as it stands; paused, nothing is due.
    void follow(const runner::Progress& progress);
    // The run has ended; a program that finished gets its end cue now if
    // the runner's end came before the cue's timer.
    void end(bool finished);

private:
    struct Due {
        std::int64_t at_ms;
        std::uint64_t key;  // one cue sounds once, whatever moves the schedule
        Cue cue;
    };
    void arm();
    void sound_due();
    std::optional<Due> next_due(std::int64_t now_ms) const;

    std::unique_ptr<CueSound> sound_;
    bool enabled_ = true;
    bool following_ = false;
    runner::Progress progress_;
    std::set<std::uint64_t> sounded_;
    QTimer timer_;
};

}  // namespace workout_window
