// The sound cues: when they sound around a pause, and View > Sound cues with
// and without an audio device.

#include "support/workout_bench.hpp"
#include "workout_window/cues.hpp"

#include <QAction>
#include <QDateTime>
#include <QMenu>
#include <QTest>
#include <QTimer>

#include <memory>
#include <utility>
#include <vector>

using workout_window::Cue;

namespace {

struct Heard {
    std::int64_t at_ms;
    Cue cue;
};

// Hears the cues, and has an audio device while `device` says so.
class TestSound : public workout_window::CueSound {
public:
    TestSound(std::vector<Heard>& heard, const bool& device) : heard_(heard), device_(device) {}
    void play(Cue cue) override { heard_.push_back({QDateTime::currentMSecsSinceEpoch(), cue}); }
    bool has_output() const override { return device_; }

private:
    std::vector<Heard>& heard_;
    const bool& device_;
};

// The last step of a program, `left_ms` from its end and the program's.
runner::Progress last_step(std::int64_t left_ms, bool paused)
{
    runner::Progress progress;
    progress.step = 2;
    progress.paused = paused;
    progress.step_end_ms = QDateTime::currentMSecsSinceEpoch() + left_ms;
    progress.program_end_ms = progress.step_end_ms;
    return progress;
}

QMenu* menu_of(QAction* action)
{
    for (QObject* holder : action->associatedObjects())
        if (auto* menu = qobject_cast<QMenu*>(holder))
            return menu;
    qFatal("%s is in no menu", qPrintable(action->objectName()));
}

}  // namespace

class CuesTest : public QObject {
    Q_OBJECT

private slots:
    // Paused with a countdown cue already due, nothing sounds; after the
    // pause the countdown and the end come at the times the schedule then has.
    void no_cue_sounds_in_a_pause_and_the_rest_come_on_time()
    {
        std::vector<Heard> heard;
        const bool device = true;
        workout_window::CueSchedule cues(std::make_unique<TestSound>(heard, device));
        cues.begin();
        cues.follow(last_step(2950, true));  // the 3 s cue was due 50 ms ago
        std::int64_t resumed_ms = 0;
        std::int64_t end_ms = 0;
        QTimer::singleShot(400, &cues, [&] {
            const runner::Progress resumed = last_step(3500, false);
            resumed_ms = QDateTime::currentMSecsSinceEpoch();
            end_ms = resumed.step_end_ms;
            cues.follow(resumed);
        });
        QVERIFY(QTest::qWaitFor([&] { return !heard.empty() && heard.back().cue == Cue::end; }, 10000));
        QVERIFY2(heard.front().at_ms >= resumed_ms,
                 qPrintable(QString("a cue %1 ms before the pause ended").arg(resumed_ms - heard.front().at_ms)));
        const std::vector<Heard> due{
            {end_ms - 3000, Cue::countdown}, {end_ms - 2000, Cue::countdown}, {end_ms - 1000, Cue::countdown}, {end_ms, Cue::end}};
        QCOMPARE(heard.size(), due.size());
        for (std::size_t i = 0; i < due.size(); ++i) {
            const std::int64_t late = heard[i].at_ms - due[i].at_ms;
            QVERIFY2(heard[i].cue == due[i].cue && late >= -10 && late <= 300,
                     qPrintable(QString("cue %1: %2 ms late").arg(i).arg(late)));
        }
    }

    void without_an_audio_device_the_entry_says_the_cues_are_off()
    {
        WorkoutBench bench("30 speed 6\n");
        std::vector<Heard> heard;
        bool device = false;
        bench.window->set_cue_sound(std::make_unique<TestSound>(heard, device));
        auto* entry = bench.window->findChild<QAction*>("sound_cues");
        QVERIFY(entry->isChecked());
        QMenu* view = menu_of(entry);

        emit view->aboutToShow();
        QVERIFY2(entry->text().contains("no audio device") && entry->text().contains("off"), qPrintable(entry->text()));
        QVERIFY(!entry->isChecked());
        QVERIFY(!entry->isEnabled());
        // The climber's choice is kept for the next session, which may have a device.
        QVERIFY(bench.make_window()->findChild<QAction*>("sound_cues")->isChecked());

        device = true;
        emit view->aboutToShow();
        QCOMPARE(entry->text(), QString("&Sound cues"));
        QVERIFY(entry->isChecked());
        QVERIFY(entry->isEnabled());
    }
};

QTEST_MAIN(CuesTest)
#include "cues_test.moc"
