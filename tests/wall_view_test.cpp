// The workout window's wall view (F11): left again, the window is as it was.

#include "support/workout_bench.hpp"

#include <QLayout>
#include <QScreen>
#include <QTest>
#include <QWindow>

Q_DECLARE_METATYPE(Qt::WindowState)

namespace {

QString place(const QRect& r)
{
    return QString("%1x%2 at %3,%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

}  // namespace

class WallViewTest : public QObject {
    Q_OBJECT

private slots:
    void f11_twice_brings_back_the_window_as_it_was_data()
    {
        QTest::addColumn<Qt::WindowState>("state");
        QTest::newRow("normal") << Qt::WindowNoState;
        QTest::newRow("maximised") << Qt::WindowMaximized;
        QTest::newRow("full screen") << Qt::WindowFullScreen;
    }
    void f11_twice_brings_back_the_window_as_it_was()
    {
        QFETCH(Qt::WindowState, state);
        WorkoutBench bench("30 speed 6\n");
        workout_window::WorkoutWindow& window = *bench.window;
        // Most of the offscreen screen, yet told from it and from maximised.
        const QRect own = window.screen()->geometry().adjusted(4, 40, -4, -40);
        window.layout()->activate();
        QVERIFY2(own.size().expandedTo(window.minimumSizeHint()) == own.size(), "the window is larger than the screen");
        window.setGeometry(own);
        QVERIFY2(wait_for([&] { return window.geometry() == own; }, 2000), qPrintable(place(window.geometry())));
        window.setWindowState(state);
        // The state's geometry comes from the platform a little later.
        QVERIFY(wait_for([&] { return window.windowState() == state && (state == Qt::WindowNoState || window.geometry() != own); },
                         2000));
        const QRect before = window.geometry();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));

        QTest::keyClick(bench.find("step"), Qt::Key_F11);
        QVERIFY(wait_for([&] { return window.geometry() == window.screen()->geometry(); }, 2000));
        QTest::keyClick(bench.find("step"), Qt::Key_F11);
        QVERIFY(!window.wall_view());
        QVERIFY2(wait_for([&] { return window.windowState() == state && window.geometry() == before; }, 2000),
                 qPrintable(QString("state %1, %2, was %3").arg(int(window.windowState())).arg(place(window.geometry())).arg(place(before))));
        // Its own size is still the one it comes back to from maximised or full screen.
        window.showNormal();
        QVERIFY2(wait_for([&] { return window.geometry() == own; }, 2000), qPrintable(place(window.geometry())));
    }
};

QTEST_MAIN(WallViewTest)
#include "wall_view_test.moc"
