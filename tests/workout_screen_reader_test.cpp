// What a screen reader hears of tovrane-workout's window during a run, on a
// real X server with an accessibility bus: each value's name is sent again
// only when its text changes, so a reader is not told the same status line
// every second.

#include "support/workout_bench.hpp"

#include <QAccessible>
#include <QApplication>

#include <map>
#include <vector>

namespace {

// The names sent for each control, in order.
std::map<QString, std::vector<QString>> names_heard;

void hear(QAccessibleEvent* event)
{
    if (event->type() != QAccessible::NameChanged)
        return;
    if (auto* widget = qobject_cast<QWidget*>(event->object()); widget && !widget->objectName().isEmpty())
        names_heard[widget->objectName()].push_back(widget->accessibleName());
}

}  // namespace

class WorkoutScreenReaderTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Qt talks to screen readers once the accessibility bus answers.
        QVERIFY2(QTest::qWaitFor([] { return QAccessible::isActive(); }, 10000),
                 "no accessibility bus: run under tests/with_accessibility_bus.sh");
        QAccessible::installUpdateHandler(hear);
    }

    void a_name_is_sent_again_only_when_its_text_changes()
    {
        WorkoutBench bench("1:00 speed 6 angle 10 long\n");
        QVERIFY(bench.connect());
        auto served = bench.peer.serve();
        bench.start();
        QVERIFY(wait_for([&] { return bench.status().startsWith("running"); }, 15000));
        names_heard.clear();
        // Four repaints of the clocks, each a second apart, while the status stays as it is.
        QVERIFY(wait_for([&] { return names_heard["step_time_left"].size() >= 4; }, 15000));
        bench.click("stop");
        QVERIFY(bench.wait_for_end(10000));
        served.get();
        for (const auto& [control, names] : names_heard)
            for (std::size_t i = 1; i < names.size(); ++i)
                QVERIFY2(names[i] != names[i - 1],
                         qPrintable(control + " was sent its name again unchanged: " + names[i]));
        QVERIFY2(names_heard["status"].size() <= 2, qPrintable(QStringList(names_heard["status"].begin(),
                                                                            names_heard["status"].end()).join(" | ")));
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    WorkoutScreenReaderTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "workout_screen_reader_test.moc"
