// The workout window's wall view (F11): the run's tile filling a 1080p
// screen, read from the wall; the hall's board showing the same run on the
// same tile; and, left again, the window as it was.

#include "gym/board_window.hpp"
#include "history/database.hpp"
#include "history/live.hpp"
#include "support/pg_server.hpp"
#include "support/workout_bench.hpp"

#include <QApplication>
#include <QLayout>
#include <QScopeGuard>
#include <QScreen>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStyle>
#include <QTemporaryFile>
#include <QTest>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

// Lets a window state be a column of a test's data table, so that QFETCH can read it back.
Q_DECLARE_METATYPE(Qt::WindowState)

namespace {

// Words a rectangle for failure messages, such as "1912x1000 at 4,40".
QString place(const QRect& r)
{
    return QString("%1x%2 at %3,%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

// A step with a round, whose label wrapped in the old wall view.
const QByteArray rounds = "repeat 2\n  30 speed 14 angle 20 push\n  10 speed 6 angle 20 rest\nend\n";

// Where a label's text is drawn, in the window's coordinates.
QRect text_rect(const QLabel* label)
{
    // A label is often larger than its text, so the text's own box is worked out from the font and
    // the alignment. Text 100 wide and 20 high, centred in a room of 300 by 40, is drawn 100 from
    // the left and 10 from the top.
    const QFontMetrics metrics(label->font());
    const QRect drawn = QStyle::alignedRect(label->layoutDirection(), label->alignment(),
                                            QSize(metrics.horizontalAdvance(label->text()), metrics.height()),
                                            label->contentsRect());
    return QRect(label->mapTo(label->window(), drawn.topLeft()), drawn.size());
}

// The values of a tile, by their accessible descriptions.
QStringList values_of(const QWidget* tile)
{
    // A description that no label carries gives an empty value. Any two tiles thus yield the same
    // nine entries in the same order and can be compared as lists, and a label missing from one
    // shows up as a difference.
    std::map<QString, QString> by_description;
    for (const QLabel* label : tile->findChildren<QLabel*>())
        by_description[label->accessibleDescription()] = label->text();
    QStringList values;
    for (const char* description : {"Climber", "Program", "State", "Step", "This step's target", "Step time left",
                                    "Program time left", "Speed", "Distance"})
        values << QString("%1: %2").arg(description, by_description[description]);
    return values;
}

}  // namespace

// Qt Test runs each slot as a test; where a slot of the same name ending in _data exists, it fills
// a table first and the test runs once for each row. Each run builds a WorkoutBench of its own, so
// no window, folder or setting carries over from the run before.
class WallViewTest : public QObject {
    Q_OBJECT

private slots:
    void the_wall_view_fills_the_screen_data()
    {
        QTest::addColumn<QByteArray>("program");
        QTest::addColumn<QString>("step");
        // Two rounds of two steps make four steps in all, hence "step 1 of 4" beside "round 1 of
        // 2".
        QTest::newRow("a round") << rounds << "step 1 of 4  push, round 1 of 2";
        QTest::newRow("a long label") << QByteArray("30 speed 6 angle 10 a very long label that somebody wrote for the "
                                                    "first warm-up!\n10 speed 8 rest\n")
                                      << "step 1 of 2  a very long label that somebody wrote for the first warm-up!";
    }
    void the_wall_view_fills_the_screen()
    {
        QFETCH(QByteArray, program);
        QFETCH(QString, step);
        WorkoutBench bench(program);
        workout_window::WorkoutWindow& window = *bench.window;
        const QRect screen = window.screen()->geometry();
        // The sizes below are judged against a 1080p screen, so a display of another size fails
        // here first, with a plain message.
        QCOMPARE(screen.size(), QSize(1920, 1080));
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTest::keyClick(bench.find("step"), Qt::Key_F11);
        QVERIFY(wait_for([&] { return window.geometry() == screen; }, 2000));
        const auto* tile = bench.find<QWidget>("wall_tile");
        // The tile gets its size from the layout some time after the window has grown, so its
        // height is polled before any font is measured.
        QTRY_VERIFY(tile->isVisible() && tile->height() > screen.height() / 2);

        QCOMPARE(tile->findChild<QLabel*>("step")->text(), step);
        // Read from across the hall: the step's time left a quarter of the
        // screen's height, the next step a line of text.
        QCOMPARE(tile->findChild<QLabel*>("step_time_left")->text(), QString("0:30"));
        // The font's line height is what counts, not the label's: on 1080 pixels the clock needs
        // at least 270 and the next step at least 54.
        const int clock = QFontMetrics(tile->findChild<QLabel*>("step_time_left")->font()).height();
        QVERIFY2(clock >= screen.height() / 4, qPrintable(QString("%1 px").arg(clock)));
        const int next = QFontMetrics(tile->findChild<QLabel*>("next_step")->font()).height();
        QVERIFY2(next >= screen.height() / 20, qPrintable(QString("%1 px").arg(next)));

        // Every value of the tile whole on one line, and no band of the
        // screen left empty, the status line under the tile included.
        std::vector<std::pair<int, int>> rows;
        const QLabel* status = bench.find("status");
        // Each row is the top and bottom of something that fills the screen, in window
        // coordinates. The status line counts with its whole height, the tile's labels below only
        // with their drawn text.
        rows.emplace_back(status->mapTo(&window, QPoint(0, 0)).y(), status->mapTo(&window, QPoint(0, status->height())).y());
        for (const QLabel* label : tile->findChildren<QLabel*>()) {
            // A hidden or empty label shows nothing, so it must neither fail the fit check nor
            // count as filling a band.
            if (!label->isVisible() || label->text().isEmpty())
                continue;
            const QFontMetrics metrics(label->font());
            const QRect room = label->contentsRect();
            // Without word wrap a text that is too wide would be cut off, so its full width and
            // the font's height must both fit the label's inner room.
            QVERIFY2(!label->wordWrap() && metrics.horizontalAdvance(label->text()) <= room.width()
                         && metrics.height() <= room.height(),
                     qPrintable(QString("%1 '%2' at %3 px in %4").arg(label->objectName(), label->text())
                                    .arg(label->font().pixelSize()).arg(place(room))));
            const QRect drawn = text_rect(label);
            rows.emplace_back(drawn.top(), drawn.bottom());
        }
        // Sorted by their tops, the rows are swept downwards, with covered as the lowest point
        // reached so far. Rows 50-150, 100-300 and 420-900 leave gaps of 50, none and 120.
        std::sort(rows.begin(), rows.end());
        int covered = 0, widest_gap = 0;
        for (const auto& [top, bottom] : rows) {
            widest_gap = std::max(widest_gap, top - covered);
            // The larger value is kept because a short text beside a tall one may end higher up
            // than what is already covered.
            covered = std::max(covered, bottom);
        }
        // The band below the last row counts too: if the rows end at 900 of 1080, the gap is 180,
        // over the limit of 108.
        widest_gap = std::max(widest_gap, screen.height() - covered);
        QVERIFY2(widest_gap <= screen.height() / 10, qPrintable(QString("%1 px empty").arg(widest_gap)));
    }

    // A desk's run as its wall view and the board's tile show it, at the
    // moments of a run, on the gym's own server.
    void the_board_shows_what_the_wall_view_shows()
    {
        // libpq takes the password from here when a connection names none. The roles created below
        // get the superuser's password, so this one variable serves them all.
        qputenv("PGPASSWORD", test_support::PgServer::password_of_superuser);
        test_support::PgServer server;
        const QString database = QStringLiteral("gym");
        server.create_database(database);
        const QString owner = QLatin1String(test_support::PgServer::superuser);
        {
            // The order matters: PostgreSQL refuses a grant on a table that does not exist, or to
            // a role that does not, so the tables and both roles come before the grants.
            history::Database runs(history::parse_location(server.url(database, owner)));
            QSqlDatabase setup = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("setup"));
            setup.setHostName(server.socket_folder());
            setup.setDatabaseName(database);
            setup.setUserName(owner);
            QVERIFY2(setup.open(), qPrintable(setup.lastError().text()));
            history::prepare_live_table(setup);
            for (const QString& role : {QStringLiteral("wall_a"), QStringLiteral("board")})
                server.create_role(role, QLatin1String(test_support::PgServer::password_of_superuser));
            // The desk's role may write its runs and its live row, while the board's role may only
            // read; the board has to manage with that.
            for (const char* grant : {"GRANT SELECT, INSERT, UPDATE ON live TO wall_a",
                                      "GRANT SELECT, INSERT ON runs, run_steps, schema_version TO wall_a",
                                      "GRANT SELECT ON runs, live TO board"}) {
                QSqlQuery query(setup);
                QVERIFY2(query.exec(QLatin1String(grant)), qPrintable(query.lastError().text()));
            }
            setup.close();
        }
        // This waits for the block to end because Qt wants no QSqlDatabase or QSqlQuery object
        // left on a connection that is being removed.
        QSqlDatabase::removeDatabase(QStringLiteral("setup"));
        gym::BoardWindow board(history::parse_location(server.url(database, QStringLiteral("board"))));
        board.resize(1280, 720);
        board.show();

        // Set only while the bench makes its window, so that the benches of later tests in this
        // process do not find it.
        qputenv("TOVRANE_HISTORY", server.url(database, QStringLiteral("wall_a")).toUtf8());
        WorkoutBench bench(rounds);
        qunsetenv("TOVRANE_HISTORY");
        bench.window->show_wall_view(true);
        const auto* wall = bench.find<QWidget>("wall_tile");
        // Looked up anew on each call, since the board may have no tile for this desk yet; the
        // result is null until it has one.
        const auto board_tile = [&]() -> const QWidget* {
            for (const QWidget* tile : board.findChildren<gym::DeskTile*>())
                if (tile->accessibleName() == QLatin1String("Wall wall_a"))
                    return tile;
            return nullptr;
        };
        // The one-entry list can never equal a tile's nine values, so a wait for equality simply
        // goes on while the tile is missing, and a failure message says so.
        const auto board_values = [&] { return board_tile() ? values_of(board_tile()) : QStringList{"(no tile)"}; };
        QVERIFY(bench.connect());
        // The run is paused midway, so the peer stays for three quiet seconds after a Stop instead
        // of the usual half second.
        auto served = bench.peer.serve({}, std::chrono::milliseconds(10000), std::chrono::milliseconds(3000));
        // A failed check ends the run at once: the peer serves until Stop.
        const auto stop = qScopeGuard([&] {
            // The guard is declared after served and so runs before it is destroyed: by then the
            // run has been told to stop, also when a check has returned early.
            if (bench.window->running())
                bench.click("stop");
        });

        const auto shown = [&](const char* name) { return wall->findChild<QLabel*>(name)->text(); };
        // One stage of the run: reach presses the buttons that lead to it, and reached tells when
        // the wall view shows it.
        struct Moment {
            const char* name;
            std::function<void()> reach;
            std::function<bool()> reached;  // on the wall view
        };
        // The stages build on each other and must stay in this order. Step 2 has speed 6, for
        // example, so one press of "harder" during the pause gives the target speed 7.
        const Moment moments[] = {
            {"the first step, a reading in", [&] { bench.start(); },
             [&] { return shown("state") == "running" && shown("speed") != "-"; }},
            {"paused in the second step",
             [&] {
                 bench.click("next");
                 // Pause is pressed only once the second step is shown. A failed check here leaves
                 // just this lambda; the wait for "paused" that follows then decides the test.
                 QVERIFY(wait_for([&] { return shown("step").startsWith("step 2"); }, 10000));
                 bench.click("pause");
             },
             [&] { return shown("state") == "paused"; }},
            {"one speed up, paused", [&] { bench.click("harder"); },
             [&] { return shown("target") == "target speed 7  angle 20"; }},
            {"stopped", [&] { bench.click("stop"); }, [&] { return shown("state") == "ended: stopped"; }},
        };
        for (const Moment& moment : moments) {
            moment.reach();
            QVERIFY2(wait_for(moment.reached, 10000), moment.name);
            // The board follows the wall view with some delay, and times left may go on changing,
            // so both sides are read afresh at each try until they agree.
            QVERIFY2(wait_for([&] { return board_values() == values_of(wall); }, 10000),
                     qPrintable(QString("%1: the board shows %2; the wall view %3")
                                    .arg(moment.name, board_values().join(" | "), values_of(wall).join(" | "))));
        }
        // The run has to be over before get(), which blocks until the peer has finished serving.
        QVERIFY(bench.wait_for_end(10000));
        served.get();
    }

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
        // Brings the layout up to date first, so that minimumSizeHint() speaks for the contents as
        // they are now.
        window.layout()->activate();
        // expandedTo takes the larger width and the larger height, so the result equals own only
        // if the window's minimum fits within it both ways. On a 1920 x 1080 screen, own is 1912 x
        // 1000 at 4,40.
        QVERIFY2(own.size().expandedTo(window.minimumSizeHint()) == own.size(), "the window is larger than the screen");
        window.setGeometry(own);
        QVERIFY2(wait_for([&] { return window.geometry() == own; }, 2000), qPrintable(place(window.geometry())));
        window.setWindowState(state);
        // The state's geometry comes from the platform a little later.
        QVERIFY(wait_for([&] { return window.windowState() == state && (state == Qt::WindowNoState || window.geometry() != own); },
                         2000));
        // Taken only after the state has settled; an earlier reading could still be the normal
        // geometry, and the comparison after the second F11 would be against the wrong one.
        const QRect before = window.geometry();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));

        QTest::keyClick(bench.find("step"), Qt::Key_F11);
        QVERIFY(wait_for([&] { return window.geometry() == window.screen()->geometry(); }, 2000));
        QTest::keyClick(bench.find("step"), Qt::Key_F11);
        // Checked without waiting: the wall view must be off as soon as the key has been handled,
        // while state and geometry may follow later.
        QVERIFY(!window.wall_view());
        QVERIFY2(wait_for([&] { return window.windowState() == state && window.geometry() == before; }, 2000),
                 qPrintable(QString("state %1, %2, was %3").arg(int(window.windowState())).arg(place(window.geometry())).arg(place(before))));
        // Its own size is still the one it comes back to from maximised or full screen.
        window.showNormal();
        QVERIFY2(wait_for([&] { return window.geometry() == own; }, 2000), qPrintable(place(window.geometry())));
    }
};

// Offscreen, the screen is a hall's 1920 x 1080 one; on a display, the display's.
int main(int argc, char** argv)
{
    // Declared outside the if because the file is deleted along with this object, and it must
    // still exist when QApplication starts the platform plugin that reads it.
    QTemporaryFile screens;
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen") {
        if (!screens.open()
            || screens.write(R"({"screens": [{"name": "hall", "x": 0, "y": 0, "width": 1920, "height": 1080,
                                 "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
                < 0)
            return 1;
        // Closing writes out the buffered text but leaves the file in place.
        screens.close();
        // Must come before QApplication is constructed, as that is when Qt reads the variable.
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(screens.fileName()));
    }
    QApplication app(argc, argv);
    WallViewTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "wall_view_test.moc"
