// The hall's board against a PostgreSQL server of its own: desks publish
// their live rows as the roles a gym gives them, the board reads them
// offscreen, by the accessible names a screen reader would.

#include "gym/board_window.hpp"
#include "history/database.hpp"
#include "history/live.hpp"
#include "support/ctl_process.hpp"
#include "support/pg_server.hpp"
#include "support/sim_process.hpp"

#include <QScopeGuard>
#include <QDateTime>
#include <QLabel>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <csignal>
#include <memory>
#include <mutex>

namespace {

// The database that initTestCase sets up and the board reads. The tests that need a server in an
// older state make databases of their own beside it.
const QString database = QStringLiteral("gym");

// A connection of the test's own, as one role, on the gym's database or another.
class Session {
public:
    // Registered under a fresh UUID, as Qt keeps its connections by name for the whole process and
    // several sessions can be open at once. Any role can log in here, since initTestCase gives
    // every role it creates the superuser's password. A refused login throws the server's text.
    Session(const test_support::PgServer& server, const QString& role, const QString& on = database)
        : name_(QUuid::createUuid().toString())
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name_);
        db.setHostName(server.socket_folder());
        db.setDatabaseName(on);
        db.setUserName(role);
        db.setPassword(QLatin1String(test_support::PgServer::password_of_superuser));
        if (!db.open())
            throw std::runtime_error(db.lastError().text().toStdString());
    }
    ~Session()
    {
        // The handle is a temporary, gone when the statement ends, so removeDatabase finds no copy
        // still in use. The false keeps database() from opening a closed connection only to close
        // it again.
        QSqlDatabase::database(name_, false).close();
        QSqlDatabase::removeDatabase(name_);
    }

    // The server's error, empty when it went through.
    QString exec(const QString& statement, int* rows = nullptr)
    {
        QSqlQuery query(QSqlDatabase::database(name_));
        if (!query.exec(statement))
            return query.lastError().text();
        // Set only when the statement went through, so a caller's starting value of -1 survives a
        // failure. An UPDATE whose rows a policy hides is no error: it succeeds with 0 here, and
        // each_role_is_refused_what_it_may_not_do tells the two refusals apart by that.
        if (rows)
            *rows = query.numRowsAffected();
        return {};
    }

    // The first row the statement reads; empty when it reads none or fails.
    QVariantList first_row(const QString& statement)
    {
        // An empty list stands both for no row and for an error, which lets a caller poll until a
        // row appears. A caller that indexes into the list has to check isEmpty() first.
        QSqlQuery query(QSqlDatabase::database(name_));
        QVariantList values;
        if (query.exec(statement) && query.next())
            for (int column = 0; column < query.record().count(); ++column)
                values.append(query.value(column));
        return values;
    }

private:
    QString name_;
};

// The second figure of a step is the sum of the third figures before it: 0, then 60, then 60 + 90
// = 150. The last step ends at 150 + 30 = 180, the total set below. The figures the tests publish
// rest on these. Only the middle step has a round, 1 of 2, and the last has no label.
workout::Program three_steps()
{
    workout::Program program;
    program.steps = {{1, 0, 60, 8, 10, true, true, "warm up", 0, 0},
                     {2, 60, 90, 14, 20, true, true, "push", 1, 2},
                     {3, 150, 30, 6, 5, true, true, "", 0, 0}};
    program.total_seconds = 180;
    program.distance_m = workout::distance_of(program.steps);
    return program;
}

// "1:15" as 75.
long seconds_of(const QString& clock)
{
    // Each part shifts what came before by 60, so "1:02:03" goes 1, 62, 3723. A text that is no
    // clock, such as "(no tile)", counts as 0, so wait for the tile to show the run before reading
    // its clocks.
    long seconds = 0;
    for (const QString& part : clock.split(QLatin1Char(':')))
        seconds = seconds * 60 + part.toLong();
    return seconds;
}


}  // namespace

// One server and one board serve all the tests, which QTest runs in the order they are declared.
// Live rows outlast the test that wrote them, so each test waits for a value that only its own row
// can give. Desks write from publishers, from a tovrane-ctl process or through plant_row, and the
// result is read back from the tiles with value() or from the table itself as the superuser.
class GymTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test_support::PgServer> server_;
    // Declared after the server, so it is destroyed before it.
    std::unique_ptr<gym::BoardWindow> board_;

    // The role decides whose row a desk may write, as the live rows carry the role's name as their
    // desk.
    QString url(const QString& role) const { return server_->url(database, role); }

    // A database of its own, as a version before the live rows left it: the
    // runs at version 2, and no live table. Its location is the owner's.
    history::Location history_before_live_rows(const QString& name)
    {
        // Opening history::Database builds today's schema, and the statements below take the newer
        // parts away again. The inner block closes that connection before the superuser's session
        // starts dropping tables.
        server_->create_database(name);
        const history::Location owner = history::parse_location(server_->url(name));
        { history::Database runs(owner); }
        Session session(*server_, QLatin1String(test_support::PgServer::superuser), name);
        // The order counts: PostgreSQL refuses to drop a function that a trigger still uses, so
        // runs_desk goes before runs_desk_of_session(). With the schema_version rows from 3 on
        // deleted, the next history::Database opened here brings the live table back, which
        // a_refused_desk_tries_again_at_its_next_run relies on.
        for (const QString& statement :
             {QStringLiteral("DROP TABLE live"), QStringLiteral("DROP TABLE run_samples"),
              QStringLiteral("DROP INDEX runs_by_program"),
              QStringLiteral("DROP INDEX runs_unsent"), QStringLiteral("DROP TRIGGER runs_desk ON runs"),
              QStringLiteral("DROP FUNCTION runs_desk_of_session()"),
              QStringLiteral("DELETE FROM schema_version WHERE version >= 3")})
            if (const QString error = session.exec(statement); !error.isEmpty())
                throw std::runtime_error(error.toStdString());
        return owner;
    }

    void as_owner(const QString& statement)
    {
        // The superuser and not gym_owner, since the policies on live hold for the table's owner
        // too. A connection is opened for each call, so none is left broken when a test stops the
        // server and starts it again.
        Session owner(*server_, QLatin1String(test_support::PgServer::superuser));
        const QString error = owner.exec(statement);
        QVERIFY2(error.isEmpty(), qPrintable(statement + QStringLiteral(": ") + error));
    }

    // Null until the board has made a tile for the desk. Tests that use the pointer directly first
    // wait on value(), which copes with a missing tile.
    gym::DeskTile* tile(const QString& desk) const
    {
        for (gym::DeskTile* found : board_->findChildren<gym::DeskTile*>())
            if (found->accessibleName() == QStringLiteral("Wall ") + desk)
                return found;
        return nullptr;
    }

    // The tile's value of that accessible description; "(no tile)" before the desk is shown.
    QString value(const QString& desk, const QString& description) const
    {
        // What is missing comes back as a text instead of failing the test, so QTRY_COMPARE can go
        // on polling, and on a timeout its message tells a missing tile from a missing label.
        const gym::DeskTile* wall = tile(desk);
        if (!wall)
            return QStringLiteral("(no tile)");
        for (const QLabel* label : wall->findChildren<QLabel*>())
            if (label->accessibleDescription() == description)
                return label->text();
        return QStringLiteral("(no %1)").arg(description);
    }

    // A row as another desk's program would leave it, put straight on the server.
    void plant_row(const QString& desk, const QString& state, const QString& outcome, int seconds_ago,
                   const QString& program = QStringLiteral("pyramid.program"))
    {
        // The old row goes first, so the desk has just the one planted here, whatever an earlier
        // test or a real publisher left.
        as_owner(QStringLiteral("DELETE FROM live WHERE desk = '%1'").arg(desk));
        // The placeholders are filled by number and not by their place in the text: the first arg
        // call fills %1 to %3 together, the next takes %4 for the age and the last %5 for the
        // program, though %5 stands third in the row. The age is taken off the server's own now(),
        // so the test's clock plays no part in it.
        as_owner(QStringLiteral("INSERT INTO live (desk, climber, program, state, outcome, step, steps, step_label, "
                                "step_left_s, program_left_s, program_s, target_speed, target_angle, speed, "
                                "distance_m, updated) VALUES ('%1', 'Jonas', '%5', '%2', '%3', 2, 3, "
                                "'push', 40, 100, 180, 14, 20, 13.5, 8.25, now() - interval '%4 seconds')")
                     .arg(desk, state, outcome)
                     .arg(seconds_ago)
                     .arg(program));
        as_owner(QStringLiteral("NOTIFY live"));
    }

private slots:
    void initTestCase()
    {
        // Set before anything connects: libpq takes the password from here when a connection gives
        // none, and the tovrane-ctl processes inherit it through the environment the tests copy
        // for them.
        qputenv("PGPASSWORD", test_support::PgServer::password_of_superuser);
        server_ = std::make_unique<test_support::PgServer>();
        server_->create_database(database);
        {
            // Opened just for its effect, which is to make the tables of the runs. The grants
            // below name runs, run_steps, run_samples and schema_version and would fail without
            // them.
            history::Database runs(history::parse_location(url(QLatin1String(test_support::PgServer::superuser))));
        }
        Session owner(*server_, QLatin1String(test_support::PgServer::superuser));
        // The roles must exist before the grants name them. They belong to the whole server, so
        // wall_a can log in to the other tests' databases too, while its grants hold in this one
        // alone.
        for (const QString& role : {QStringLiteral("wall_a"), QStringLiteral("wall_b"), QStringLiteral("wall_d"),
                                    QStringLiteral("board"), QStringLiteral("gym_owner")})
            server_->create_role(role, QLatin1String(test_support::PgServer::password_of_superuser));
        {
            // The inner block ends the life of this handle before removeDatabase is called below,
            // as Qt wants no copy of a connection left when it is removed.
            QSqlDatabase setup = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("setup"));
            setup.setHostName(server_->socket_folder());
            setup.setDatabaseName(database);
            setup.setUserName(QLatin1String(test_support::PgServer::superuser));
            QVERIFY2(setup.open(), qPrintable(setup.lastError().text()));
            history::prepare_live_table(setup);
            history::prepare_live_table(setup);  // a second setup finds the table made
        }
        QSqlDatabase::removeDatabase(QStringLiteral("setup"));
        // The live rows owned by a role that is no superuser, as a gym's owner is: a superuser passes every policy.
        for (const QString& grant : {QStringLiteral("ALTER TABLE live OWNER TO gym_owner"),
                                     QStringLiteral("GRANT SELECT, INSERT, UPDATE ON live TO wall_a, wall_b, wall_d"),
                                     QStringLiteral("GRANT SELECT, INSERT ON runs, run_steps, run_samples, schema_version "
                                                    "TO wall_a, wall_b"),
                                     QStringLiteral("GRANT SELECT ON runs, live TO board")})
            QCOMPARE(owner.exec(grant), QString());
        // Made last, so that the board's first read already finds the table and its right to read
        // it.
        board_ = std::make_unique<gym::BoardWindow>(history::parse_location(url(QStringLiteral("board"))));
        // The width is checked again in
        // a_lost_server_is_said_and_the_tiles_greyed_until_it_is_back, so the two have to change
        // together.
        board_->resize(1280, 720);
        board_->show();
    }

    // The window goes while the application and the server are still there, and not with the test
    // object's members.
    void cleanupTestCase() { board_.reset(); }

    void a_desks_run_reaches_its_tile()
    {
        // The desk is named by nothing but the role logged in with, and its tile is found under
        // that same name.
        history::LivePublisher publisher(history::parse_location(url(QStringLiteral("wall_a"))));
        history::LiveObserver run(publisher, QStringLiteral("Mira"), QStringLiteral("pyramid.program"));
        const workout::Program program = three_steps();
        // The figures are the step's index from 0, the seconds left of the step and of the
        // program, and whether the run is paused: here all 60 s of the first step and all 180 s of
        // the program.
        run.step_began(0, program, {0, 60, 180, false, 0, 0, 0, false});
        // Only the first value is waited for. The others stand in the same live row, so they can
        // be compared at once.
        QTRY_COMPARE_WITH_TIMEOUT(value("wall_a", "Step"), QStringLiteral("step 1 of 3  warm up"), 10'000);
        QCOMPARE(value("wall_a", "Climber"), QStringLiteral("Mira"));
        QCOMPARE(value("wall_a", "Program"), QStringLiteral("pyramid.program"));
        QCOMPARE(value("wall_a", "State"), QStringLiteral("running"));

        // A pause holds the clocks where the desk left them.
        run.step_began(1, program, {1, 90, 120, false, 0, 0, 0, false});
        // 15 s into the second step: 90 - 15 = 75 s left, shown as 1:15, and with the 30 s of the
        // last step 105 s, shown as 1:45.
        run.progress({1, 75, 105, true, 0, 0, 0, false});
        QTRY_COMPARE_WITH_TIMEOUT(value("wall_a", "State"), QStringLiteral("paused"), 10'000);
        QCOMPARE(value("wall_a", "Step"), QStringLiteral("step 2 of 3  push, round 1 of 2"));
        QCOMPARE(value("wall_a", "Step time left"), QStringLiteral("1:15"));
        QCOMPARE(value("wall_a", "Program time left"), QStringLiteral("1:45"));

        // The length counter wraps from 20.99 m to 0: 0.89 m climbed, not 20 m lost.
        run.sampled({"2026-12-18T10:00:00.000Z", "13.2", "20.5"});
        // The first sample only sets where counting starts. From there it is 0.49 m up to the wrap
        // and 0.40 m after it, and the tile rounds the 0.89 m to one decimal.
        run.sampled({"2026-12-18T10:00:05.000Z", "14.0", "0.4"});
        QTRY_COMPARE_WITH_TIMEOUT(value("wall_a", "Speed"), QStringLiteral("14.0 m/min"), 10'000);
        QCOMPARE(value("wall_a", "Distance"), QStringLiteral("0.9 m"));

        // Stop on the line, its answer awaited; then the end, the clocks where the run left them.
        run.stopping(runner::Outcome::stopped);
        // Waited for before the run is ended, or the ended row could take the place of this one
        // before the board had read it.
        QTRY_COMPARE_WITH_TIMEOUT(value("wall_a", "State"), QStringLiteral("stopping"), 10'000);
        runner::Ending ending;
        ending.outcome = runner::Outcome::stopped;
        run.ended(ending);
        QTRY_COMPARE_WITH_TIMEOUT(value("wall_a", "State"), QStringLiteral("ended: stopped"), 10'000);
        QCOMPARE(value("wall_a", "Step time left"), QStringLiteral("1:15"));
        QCOMPARE(value("wall_a", "Program time left"), QStringLiteral("1:45"));

        // Read from 5 m: the step's time left a twelfth of the screen's height.
        const QLabel* step_left = nullptr;
        // value() gives only the text, and the font is wanted here, so the label itself is looked
        // up.
        for (const QLabel* label : tile("wall_a")->findChildren<QLabel*>())
            if (label->accessibleDescription() == QLatin1String("Step time left"))
                step_left = label;
        QVERIFY(step_left);
        // Measured against the screen and not the 720 px window: a screen 1080 px high asks for 90
        // px. pixelSize() is -1 for a font sized in points, so the label's font has to be set in
        // pixels to pass.
        QVERIFY(step_left->font().pixelSize() >= board_->screen()->size().height() / 12);
    }

    // tovrane-ctl program --keep, as a desk runs it on the simulated machine,
    // to its end or ended by SIGTERM in its first step: an ended run's clocks
    // agree, the program's time left being the step's and the steps' after it.
    void a_kept_run_of_tovrane_ctl_shows_on_the_board_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("state");
        QTest::addColumn<long>("left_after_the_step");
        // The last column is the length of the steps after the one the run ended in: none when it
        // finished, and the 5 s of the push step when it is cut short in the warm-up.
        QTest::newRow("to its end") << 0 << "ended: finished" << 0L;
        QTest::newRow("ended by SIGTERM") << int(SIGTERM) << "ended: signalled" << 5L;
    }
    void a_kept_run_of_tovrane_ctl_shows_on_the_board()
    {
        QFETCH(int, signal);
        QFETCH(QString, state);
        QFETCH(long, left_after_the_step);
        QTemporaryDir data;
        QFile program(data.filePath(QStringLiteral("hill.program")));
        QVERIFY(program.open(QIODevice::WriteOnly));
        // The first step lasts 8 s, the same as the wait below for it to show: the signal must
        // still arrive inside it.
        program.write("8 speed 10 angle 10 warm-up\n5 speed 12 angle 20 push\n");
        // Closed so that the text is on disk before tovrane-ctl opens the file.
        program.close();
        SimProcess sim;
        QProcess ctl;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The run's own files go to the temporary folder and not to the home of whoever runs the
        // tests. TOVRANE_HISTORY is taken out so that --history alone says where the run is kept.
        env.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
        env.remove(QStringLiteral("TOVRANE_HISTORY"));
        ctl.setProcessEnvironment(env);
        start_ctl(ctl, on_port(sim.port(), {"program", "--interval", "0", "--keep", "--climber", "Ada", "--history",
                                            url(QStringLiteral("wall_b")), program.fileName()}));
        // qWaitFor keeps the event loop turning, without which the board would read nothing. On a
        // timeout the program is left to finish first, so that the failure can quote all it wrote
        // to standard error.
        if (!QTest::qWaitFor([&] { return value("wall_b", "Step") == QLatin1String("step 1 of 2  warm-up"); }, 8'000)) {
            ctl.waitForFinished(60'000);
            QFAIL(qPrintable(QStringLiteral("the board shows '%1'; tovrane-ctl said: %2")
                                 .arg(value("wall_b", "Step"), QString::fromLocal8Bit(ctl.readAllStandardError()))));
        }
        QCOMPARE(value("wall_b", "Climber"), QStringLiteral("Ada"));
        QCOMPARE(value("wall_b", "Program"), QStringLiteral("hill.program"));
        if (signal)
            send_signal(ctl, signal);
        const Ran ran = finish(ctl, 60'000);
        // An end by a signal is reported as a shell would, 128 plus its number: SIGTERM is 15, so
        // 143.
        QVERIFY2(ran.exit_code == (signal ? 128 + signal : 0), qPrintable(ran.err));
        QTRY_COMPARE_WITH_TIMEOUT(value("wall_b", "State"), state, 10'000);
        // Read only once the State has shown the end, as until then the clocks are those of a run
        // still going.
        const long step_left = seconds_of(value("wall_b", "Step time left"));
        const long program_left = seconds_of(value("wall_b", "Program time left"));
        QVERIFY2(signal ? step_left > 0 : step_left == 0, qPrintable(value("wall_b", "Step time left")));
        // Stopped 3 s into the warm-up, for example, the step has 5 s left and the program 10 s,
        // and the difference is the 5 s of the step never begun. Comparing the difference spares
        // the test from knowing when the signal landed.
        QCOMPARE(program_left - step_left, left_after_the_step);
    }

    // A server set up before the live rows: the desk says so once, on
    // standard error as the history's other server lines, and its run goes
    // on and is kept.
    void a_history_without_the_live_table_is_said_once_by_the_desk()
    {
        const history::Location before = history_before_live_rows(QStringLiteral("before_live_rows"));
        QTemporaryDir data;
        QFile program(data.filePath(QStringLiteral("short.program")));
        QVERIFY(program.open(QIODevice::WriteOnly));
        program.write("5 speed 10 angle 10 climb\n");
        program.close();
        SimProcess sim;
        QProcess ctl;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
        env.remove(QStringLiteral("TOVRANE_HISTORY"));
        ctl.setProcessEnvironment(env);
        start_ctl(ctl, on_port(sim.port(), {"program", "--interval", "0", "--keep", "--climber", "Ada", "--history",
                                            before.text, program.fileName()}));
        // The exit code must be 0: a board that cannot be told does not make the run fail.
        const Ran ran = finish(ctl, 60'000);
        QVERIFY2(ran.exit_code == 0, qPrintable(ran.err));
        // The line's own newline would leave an empty last part, which would count as a second
        // line.
        const QStringList said = ran.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY2(said.size() == 1, qPrintable(ran.err));
        QVERIFY2(said.constFirst().startsWith(QLatin1String("program: history: the hall's board is not told of this "
                                                            "run: the history ")),
                 qPrintable(ran.err));
        QVERIFY2(said.constFirst().contains(QLatin1String("relation \"live\" does not exist")), qPrintable(ran.err));
        // Connected to the older database, not to gym: the run must be found in the history the
        // desk was given, though its live rows could not be written there.
        Session owner(*server_, QLatin1String(test_support::PgServer::superuser), before.database);
        QCOMPARE(owner.first_row(QStringLiteral("SELECT climber FROM runs")), QVariantList{QStringLiteral("Ada")});
    }

    // The window keeps its publisher from run to run: a server refused for
    // one run is tried again at the next, once an owner has set it up.
    void a_refused_desk_tries_again_at_its_next_run()
    {
        const history::Location before = history_before_live_rows(QStringLiteral("mended_between_runs"));
        // Shared by the line handler and said_count, so the count can be polled while the
        // publisher may still be adding lines. Both this and the list are declared before the
        // publisher, whose handler refers to them, and so outlive it.
        std::mutex said_mutex;
        QStringList said;
        const auto said_count = [&] {
            const std::lock_guard lock(said_mutex);
            return said.size();
        };
        history::LivePublisher publisher(
            history::parse_location(server_->url(before.database, QStringLiteral("wall_a"))), [&](const QString& line) {
                const std::lock_guard lock(said_mutex);
                said.append(line);
            });
        const workout::Program program = three_steps();
        {
            // The block ends the first run before the server is set up. The publisher outlives it,
            // and it is the publisher's memory of the refusal that is being tested.
            history::LiveObserver first(publisher, QStringLiteral("Mira"), QStringLiteral("pyramid.program"));
            first.step_began(0, program, {0, 60, 180, false, 0, 0, 0, false});
            QTRY_COMPARE_WITH_TIMEOUT(said_count(), 1, 10'000);
        }
        QVERIFY2(said.constFirst().contains(QLatin1String("'tovrane-history setup', run by its owner, makes it")),
                 qPrintable(said.constFirst()));

        { history::Database set_up(before); }  // what tovrane-history setup does
        Session owner(*server_, QLatin1String(test_support::PgServer::superuser), before.database);
        // The live table has only just been made in this database, and the grants of initTestCase
        // were given in gym. Without this one the second run would be refused again, for want of
        // permission.
        QCOMPARE(owner.exec(QStringLiteral("GRANT SELECT, INSERT, UPDATE ON live TO wall_a")), QString());

        history::LiveObserver second(publisher, QStringLiteral("Jonas"), QStringLiteral("pyramid.program"));
        second.step_began(0, program, {0, 60, 180, false, 0, 0, 0, false});
        // Read from the table and not from a tile, as the board looks at gym alone.
        QTRY_COMPARE_WITH_TIMEOUT(owner.first_row(QStringLiteral("SELECT climber FROM live WHERE desk = 'wall_a'")),
                                  QVariantList{QStringLiteral("Jonas")}, 10'000);
        // Still the one line of the first run: the second went through without a word.
        QCOMPARE(said_count(), 1);
    }

    // Between its rows a run under way is heard from every few seconds: a
    // running desk's clocks run on as its tile runs them, a paused one's
    // stand, and an ended run's row is left as it ended.
    void a_run_under_way_is_heard_from_between_its_rows()
    {
        const workout::Program program = three_steps();
        struct Desk {
            QString role, state;
            std::unique_ptr<history::LivePublisher> publisher;
            // After the publisher it was made from, so it is destroyed first. Both are held by
            // pointer, which keeps the publisher at its address when the vector grows and moves
            // its desks.
            std::unique_ptr<history::LiveObserver> run;
            QVariantList first;  // step_left_s, program_left_s, updated, as first written
        };
        std::vector<Desk> desks;
        for (const char* role : {"wall_a", "wall_b", "wall_d"}) {
            // Good for this turn of the loop only: the next emplace_back may move the desks.
            Desk& desk = desks.emplace_back();
            desk.role = QLatin1String(role);
            desk.publisher = std::make_unique<history::LivePublisher>(history::parse_location(url(desk.role)));
            desk.run = std::make_unique<history::LiveObserver>(*desk.publisher, QStringLiteral("Lea"),
                                                               QStringLiteral("pyramid.program"));
            // All three start alike in the second step. Then one is left running, one is paused 15
            // s on and one is ended, so whatever differs later comes from the state.
            desk.run->step_began(1, program, {1, 90, 120, false, 0, 0, 0, false});
        }
        desks[0].state = QStringLiteral("running");
        desks[1].state = QStringLiteral("paused");
        desks[1].run->progress({1, 75, 105, true, 0, 0, 0, false});
        desks[2].state = QStringLiteral("ended");
        runner::Ending ending;
        ending.outcome = runner::Outcome::stopped;
        desks[2].run->ended(ending);

        Session owner(*server_, QLatin1String(test_support::PgServer::superuser));
        // Asking for the climber and the state skips what earlier tests left on these desks and
        // also the first row of a desk not yet paused or ended. It reads nothing until the right
        // row is there. The epoch makes the time a plain number of seconds that can be subtracted.
        const auto row_of = [&](const Desk& desk) {
            return owner.first_row(QStringLiteral("SELECT step_left_s, program_left_s, extract(epoch FROM updated) "
                                                  "FROM live WHERE desk = '%1' AND climber = 'Lea' AND state = '%2'")
                                       .arg(desk.role, desk.state));
        };
        for (Desk& desk : desks) {
            QTRY_VERIFY_WITH_TIMEOUT(!row_of(desk).isEmpty(), 10'000);
            desk.first = row_of(desk);
        }
        const auto written_again = [&](const Desk& desk) {
            const QVariantList now = row_of(desk);
            return !now.isEmpty() && now[2].toDouble() > desk.first[2].toDouble();
        };
        // Both desks are waited for together, for one heartbeat and 5 s to spare: a heartbeat of 3
        // s would give 8000 ms. The ended desk is left out, as its row should not change.
        QTRY_VERIFY_WITH_TIMEOUT(written_again(desks[0]) && written_again(desks[1]),
                                 int(std::chrono::milliseconds(history::live_heartbeat).count()) + 5'000);

        const QVariantList running = row_of(desks[0]);
        // The time between the two writes by the rows' own stamps, so a delay in polling does not
        // count.
        const double gone_s = running[2].toDouble() - desks[0].first[2].toDouble();
        const long ran_on_s = desks[0].first[0].toLongLong() - running[0].toLongLong();
        // The clocks are in whole seconds, so a second either way is allowed: 3.02 s between the
        // rows lets the clock have run on by 2 to 4 s.
        QVERIFY2(ran_on_s >= long(gone_s) - 1 && ran_on_s <= long(gone_s) + 1,
                 qPrintable(QStringLiteral("%1 s later, the clock %2 s on").arg(gone_s).arg(ran_on_s)));
        QCOMPARE(desks[0].first[1].toLongLong() - running[1].toLongLong(), qlonglong(ran_on_s));
        const QVariantList paused = row_of(desks[1]);
        // Only the two clocks are compared, since the time of the row has moved on with the
        // heartbeat.
        QCOMPARE(paused.mid(0, 2), (QVariantList{qlonglong(75), qlonglong(105)}));
        // The whole row with its time, checked after the other two desks have been written again:
        // an ended run is not stamped anew.
        QCOMPARE(row_of(desks[2]), desks[2].first);
    }

    void an_old_row_reads_as_it_should_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<int>("seconds_ago");
        QTest::addColumn<QString>("shown");
        // The minute in which the row was last written: 11 s before 10:00:05 is 09:59:54, shown as
        // 09:59.
        const auto then = [](int seconds_ago) {
            return QDateTime::currentDateTime().addSecs(-seconds_ago).time().toString(QStringLiteral("HH:mm"));
        };
        QTest::newRow("running, fresh") << "running" << "" << 2 << "running";
        // A desk under way writes every 3 s and the board reads every 2 s: 8 s is a desk still heard from.
        QTest::newRow("running, 8 s old") << "running" << "" << 8 << "running";
        // With the case before, this holds the limit for "no news" between 8 s and 11 s.
        QTest::newRow("running, 11 s old") << "running" << "" << 11 << "no news since " + then(11);
        QTest::newRow("running, 20 s old") << "running" << "" << 20 << "no news since " + then(20);
        QTest::newRow("ended 30 s ago") << "ended" << "finished" << 30 << "ended: finished";
        QTest::newRow("failed 30 s ago") << "failed" << "no_reply" << 30 << "failed: no_reply";
        // With the 30 s cases above, this fixes that a finished run stays readable for half a
        // minute and has left the tile by two minutes.
        QTest::newRow("ended 2 min ago") << "ended" << "finished" << 120 << "free";
    }
    void an_old_row_reads_as_it_should()
    {
        QFETCH(QString, state);
        QFETCH(QString, outcome);
        QFETCH(int, seconds_ago);
        QFETCH(QString, shown);
        // Named for the case, so that the tile is known to show this row and not the one before.
        const QString program = QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(".program");
        plant_row(QStringLiteral("wall_b"), state, outcome, seconds_ago, program);
        // The case before leaves the tile at "failed: no_reply", so the state alone shows that the
        // new row was read. The other cases can share a state, and there the program's name tells
        // them apart.
        if (shown == QLatin1String("free")) {
            QTRY_COMPARE_WITH_TIMEOUT(value("wall_b", "State"), shown, 10'000);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(value("wall_b", "Program"), program, 10'000);
            // As the row is first read: its age is judged then, not once it has aged on the board.
            QCOMPARE(value("wall_b", "State"), shown);
        }
        QCOMPARE(value("wall_b", "Climber"), shown == QLatin1String("free") ? QString() : QStringLiteral("Jonas"));
    }

    void a_lost_server_is_said_and_the_tiles_greyed_until_it_is_back()
    {
        plant_row(QStringLiteral("wall_b"), QStringLiteral("running"), QString(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(value("wall_b", "State"), QStringLiteral("running"), 10'000);
        QVERIFY(tile("wall_b")->isEnabled());
        const QLabel* server = board_->findChild<QLabel*>(QStringLiteral("server"));
        QVERIFY(server);
        // The label must start out hidden, or finding it visible after the stop would prove
        // nothing.
        QVERIFY(server->isHidden());

        server_->stop();
        QTRY_VERIFY_WITH_TIMEOUT(!tile("wall_b")->isEnabled(), 15'000);
        QVERIFY(server->isVisible());
        QVERIFY2(server->text().startsWith(QLatin1String("The server cannot be reached: ")), qPrintable(server->text()));
        // Greying keeps the last known climber: the tile is disabled, not emptied.
        QCOMPARE(value("wall_b", "Climber"), QStringLiteral("Jonas"));  // the last state, greyed
        QCOMPARE(board_->width(), 1280);  // however long the server's reason, the hall's screen keeps its width

        server_->start();
        QTRY_VERIFY_WITH_TIMEOUT(tile("wall_b")->isEnabled(), 15'000);
        QVERIFY(server->isHidden());
        // A state other than the one shown before the stop, so that it can only come from a fresh
        // read and not from the old values enabled again.
        plant_row(QStringLiteral("wall_b"), QStringLiteral("paused"), QString(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(value("wall_b", "State"), QStringLiteral("paused"), 10'000);
    }

    // A server whose processes hang (a router holding the hall's traffic)
    // still takes every byte: the board gives its read up and says so.
    void a_hung_server_is_said_and_the_tiles_greyed_until_it_answers()
    {
        plant_row(QStringLiteral("wall_b"), QStringLiteral("running"), QString(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(value("wall_b", "State"), QStringLiteral("running"), 10'000);
        const QLabel* server = board_->findChild<QLabel*>(QStringLiteral("server"));
        QVERIFY(server);

        server_->hang();
        // A failed check returns from the test at once. The guard wakes the server on that way out
        // too, or the tests after this one would meet a hung server.
        auto woken = qScopeGuard([this] { server_->wake(); });
        // Longer than the 5 s after which the board gives a read up, with room for the read before
        // it.
        QTRY_VERIFY_WITH_TIMEOUT(!tile("wall_b")->isEnabled(), 15'000);
        QVERIFY2(server->text().startsWith(QLatin1String("The server cannot be reached: the server did not answer within 5 s")),
                 qPrintable(server->text()));

        // Dismissed first, so that the server is woken once, here, and not again when the test
        // returns.
        woken.dismiss();
        server_->wake();
        QTRY_VERIFY_WITH_TIMEOUT(tile("wall_b")->isEnabled(), 20'000);
        QVERIFY(server->isHidden());
    }

    void the_week_lists_climbers_by_distance()
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QDate today = QDate::currentDate();
        // dayOfWeek() runs from 1 for Monday to 7 for Sunday, so this is the Saturday of the week
        // before on whatever day the test runs: Wednesday is 3, and 4 days back from it is
        // Saturday. Noon there is well clear of the turn of the week in any time zone.
        const qint64 last_week = QDateTime(today.addDays(-today.dayOfWeek() - 1), QTime(12, 0)).toSecsSinceEpoch();
        // The day and the written-out start stay empty, so started_utc alone can place a run in
        // its week. The placeholders are, in order, the id, the start, the climber, the seconds
        // and the metres.
        const QString run = QStringLiteral(
            "INSERT INTO runs (id, started, started_utc, day, ended, climber, program, program_hash, port, "
            "planned_seconds, metres_planned, seconds_climbed, metres_climbed, steps_done, steps, outcome, "
            "stop_answered, folder, desk) VALUES ('%1', '', %2, '', '', '%3', 'p', '', '', 0, 0, %4, %5, 1, 1, "
            "'finished', 1, '', 'wall_a')");
        for (const auto& [climber, when, seconds, metres] :
             {std::tuple{"Mira", now, 600, 40.5}, std::tuple{"Jonas", now, 1200, 55.0},
              std::tuple{"Mira", now, 1500, 20.0}, std::tuple{"Jonas", last_week, 3600, 500.0}})
            as_owner(run.arg(QUuid::createUuid().toString(QUuid::WithoutBraces)).arg(when).arg(QLatin1String(climber))
                         .arg(seconds).arg(metres));
        as_owner(QStringLiteral("NOTIFY live"));
        const QTableWidget* week = board_->findChild<QTableWidget*>(QStringLiteral("week"));
        QVERIFY(week);
        // A cell without an item reads as empty, so a table still being filled cannot crash the
        // test.
        const auto row = [week](int r) {
            QStringList cells;
            for (int column = 0; column < week->columnCount(); ++column)
                cells << (week->item(r, column) ? week->item(r, column)->text() : QString());
            return cells;
        };
        // Other tests' runs are on the board too: Mira's and Jonas's rows are found by name.
        const auto row_of = [&](const QString& climber) {
            for (int r = 0; r < week->rowCount(); ++r)
                if (row(r).constFirst() == climber)
                    return r;
            return -1;
        };
        QTRY_VERIFY_WITH_TIMEOUT(row_of("Mira") >= 0 && row_of("Jonas") >= 0, 10'000);
        // Two runs added up: 40.5 + 20.0 = 60.5 m, and 600 + 1500 = 2100 s, which is 35 minutes.
        // Neither run alone beats Jonas's 55.0 m, so Mira leads only by the sum, and his 500 m of
        // last week would put him ahead if they were counted.
        QCOMPARE(row(row_of("Mira")), (QStringList{"Mira", "60.5 m", "2", "0:35"}));
        QCOMPARE(row(row_of("Jonas")), (QStringList{"Jonas", "55.0 m", "1", "0:20"}));  // last week's run left out
        // chopped(2) takes off the " m", and the numbers are compared, as texts would put "9.0"
        // above "60.5". Each row is held against the one above it, so equal distances may stand in
        // either order.
        for (int r = 1; r < week->rowCount(); ++r)
            QVERIFY(row(r - 1)[1].chopped(2).toDouble() >= row(r)[1].chopped(2).toDouble());
    }

    void each_role_is_refused_what_it_may_not_do_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("statement");
        // Part of the server's error text, or "no row" for a statement that succeeds without
        // touching anything. PostgreSQL hides rows a policy keeps from an UPDATE, which is no
        // error, but raises one when the new row would break the policy.
        QTest::addColumn<QString>("refusal");
        QTest::newRow("a desk adds another's row")
            << "wall_a"
            << "INSERT INTO live (desk, climber, program, state, outcome, step, steps, step_label, step_left_s, "
               "program_left_s, program_s, target_speed, target_angle, distance_m) VALUES ('wall_c', 'Eve', 'p', "
               "'running', '', 1, 1, '', 0, 0, 0, 0, 0, 0)"
            << "row-level security";
        QTest::newRow("a desk takes another's row")
            << "wall_a" << "UPDATE live SET desk = 'wall_a' WHERE desk = 'wall_b'" << "no row";
        QTest::newRow("a desk rewrites another's row")
            << "wall_a" << "UPDATE live SET climber = 'Eve' WHERE desk = 'wall_b'" << "no row";
        // The desk does see its own row here. It is the row as it would become, under another
        // desk's name, that is refused, hence an error and not "no row".
        QTest::newRow("a desk gives its row away")
            << "wall_a" << "UPDATE live SET desk = 'wall_b' WHERE desk = 'wall_a'" << "row-level security";
        // Refused for want of the right to UPDATE, before any policy comes into it.
        QTest::newRow("the board writes a live row") << "board" << "UPDATE live SET climber = 'Eve'" << "permission denied";
        QTest::newRow("the board deletes the runs") << "board" << "DELETE FROM runs" << "permission denied";
        QTest::newRow("the board drops the live rows") << "board" << "DROP TABLE live" << "must be owner";
        // Row-level security is forced on the table's owner too: a desk that logs in as the owner.
        QTest::newRow("the owner, at a desk, adds another's row")
            << "gym_owner"
            << "INSERT INTO live (desk, climber, program, state, outcome, step, steps, step_label, step_left_s, "
               "program_left_s, program_s, target_speed, target_angle, distance_m) VALUES ('wall_c', 'Eve', 'p', "
               "'running', '', 1, 1, '', 0, 0, 0, 0, 0, 0)"
            << "row-level security";
        QTest::newRow("the owner, at a desk, rewrites another's row")
            << "gym_owner" << "UPDATE live SET climber = 'Eve' WHERE desk = 'wall_b'" << "no row";
    }
    void each_role_is_refused_what_it_may_not_do()
    {
        QFETCH(QString, role);
        QFETCH(QString, statement);
        QFETCH(QString, refusal);
        // Both rows are planted anew for each case. Without a row for wall_b, "no row" would come
        // true because there was nothing to update.
        plant_row(QStringLiteral("wall_a"), QStringLiteral("running"), QString(), 0);
        plant_row(QStringLiteral("wall_b"), QStringLiteral("running"), QString(), 0);
        Session session(*server_, role);
        int rows = -1;
        const QString error = session.exec(statement, &rows);
        if (refusal == QLatin1String("no row"))
            QVERIFY2(error.isEmpty() && rows == 0, qPrintable(QStringLiteral("%1 rows; %2").arg(rows).arg(error)));
        else
            QVERIFY2(error.contains(refusal), qPrintable(error.isEmpty() ? QStringLiteral("it went through") : error));
        Session owner(*server_, QLatin1String(test_support::PgServer::superuser));
        int left = -1;
        // Setting step to itself changes nothing and is there to count rows. A row rewritten to
        // Eve or taken away would drop out of the count. The superuser asks, so no policy hides a
        // row from it.
        QCOMPARE(owner.exec(QStringLiteral("UPDATE live SET step = step WHERE climber = 'Jonas'"), &left), QString());
        QCOMPARE(left, 2);  // both rows as they were planted
    }
};

// The class is declared in a .cpp, so the code moc makes for its slots has to be included below
// it. QTEST_MAIN sets up the application and runs the private slots, with each slot named with
// _data filling the table for its namesake.
QTEST_MAIN(GymTest)
#include "gym_test.moc"
