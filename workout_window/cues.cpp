#include "workout_window/cues.hpp"

#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QDateTime>
#include <QMediaDevices>

#include <cmath>
#include <numbers>

namespace workout_window {

namespace {

constexpr int countdown_seconds = 3;
constexpr std::uint64_t end_key = ~std::uint64_t{0};
// A cue a little late still helps; one far behind the schedule (after a
// pause, say) would mislead.
constexpr std::int64_t late_enough_ms = 150;

// A sine tone with soft edges, 16-bit mono.
QByteArray tone(const QAudioFormat& format, double hertz, int ms)
{
    const int rate = format.sampleRate();
    const int samples = rate * ms / 1000;
    const int edge = rate / 200;
    QByteArray pcm(samples * static_cast<int>(sizeof(qint16)), Qt::Uninitialized);
    auto* out = reinterpret_cast<qint16*>(pcm.data());
    for (int i = 0; i < samples; ++i) {
        const double fade = std::min({1.0, static_cast<double>(i) / edge, static_cast<double>(samples - i) / edge});
        out[i] = static_cast<qint16>(12000 * fade * std::sin(2 * std::numbers::pi * hertz * i / rate));
    }
    return pcm;
}

class ToneSound : public CueSound {
public:
    void play(Cue cue) override
    {
        if (!sink_) {
            format_.setSampleRate(44100);
            format_.setChannelCount(1);
            format_.setSampleFormat(QAudioFormat::Int16);
            sink_ = std::make_unique<QAudioSink>(QMediaDevices::defaultAudioOutput(), format_);
        }
        sink_->stop();
        buffer_.close();
        buffer_.setData(cue == Cue::end ? tone(format_, 660, 700) : tone(format_, 880, 150));
        buffer_.open(QIODevice::ReadOnly);
        sink_->start(&buffer_);
    }
    bool has_output() const override { return !QMediaDevices::audioOutputs().isEmpty(); }

private:
    QAudioFormat format_;
    QBuffer buffer_;
    std::unique_ptr<QAudioSink> sink_;
};

}  // namespace

std::unique_ptr<CueSound> make_tone_sound()
{
    return std::make_unique<ToneSound>();
}

CueSchedule::CueSchedule(std::unique_ptr<CueSound> sound) : sound_(std::move(sound))
{
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &CueSchedule::sound_due);
}

void CueSchedule::set_enabled(bool on)
{
    enabled_ = on;
    arm();
}

void CueSchedule::begin()
{
    sounded_.clear();
    following_ = false;
    timer_.stop();
}

void CueSchedule::follow(const runner::Progress& progress)
{
    progress_ = progress;
    following_ = !progress.paused;
    arm();
}

void CueSchedule::end(bool finished)
{
    following_ = false;
    timer_.stop();
    if (finished && enabled_ && !sounded_.contains(end_key)) {
        sounded_.insert(end_key);
        if (sound_)
            sound_->play(Cue::end);
    }
}

std::optional<CueSchedule::Due> CueSchedule::next_due(std::int64_t now_ms) const
{
    std::optional<Due> next;
    auto consider = [&](const Due& due) {
        if (due.at_ms + late_enough_ms >= now_ms && !sounded_.contains(due.key) && (!next || due.at_ms < next->at_ms))
            next = due;
    };
    // Before the step changes, or before the end where this is the last step.
    for (int s = 1; s <= countdown_seconds; ++s)
        consider({progress_.step_end_ms - s * 1000LL, progress_.step * countdown_seconds + s, Cue::countdown});
    consider({progress_.program_end_ms, end_key, Cue::end});
    return next;
}

void CueSchedule::arm()
{
    timer_.stop();
    if (!enabled_ || !following_)
        return;
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    if (const std::optional<Due> due = next_due(now))
        timer_.start(static_cast<int>(std::max<std::int64_t>(0, due->at_ms - now)));
}

void CueSchedule::sound_due()
{
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    const std::optional<Due> due = next_due(now);
    if (!due || due->at_ms > now + 5) {
        arm();
        return;
    }
    sounded_.insert(due->key);
    if (sound_)
        sound_->play(due->cue);
    arm();
}

}  // namespace workout_window
