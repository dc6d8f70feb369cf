// The history against the real SQLite driver and a real PostgreSQL server
// the test starts: the schema made and migrated, two desks at once, a server
// that goes away and comes back, the ways a server refuses, a damaged file,
// run folders read and imported, and the writer's thread.

#include "history/database.hpp"
#include "history/history.hpp"
#include "history/progress.hpp"
#include "history/run_folder.hpp"
#include "history/run_keeping.hpp"
#include "history/samples.hpp"
#include "history/schema.hpp"
#include "history/writer.hpp"
#include "support/pg_server.hpp"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using history::Run;

Run numbered_run(int n, const QString& climber = QStringLiteral("ada"))
{
    Run run;
    run.id = QUuid::createUuid();
    run.started = QDateTime(QDate(2026, 12, 1), QTime(8, 0), Qt::OffsetFromUTC, 3600).addSecs(n * 600);
    run.ended = run.started.addSecs(300);
    run.climber = climber;
    run.program = QStringLiteral("arc.program");
    run.program_hash = QStringLiteral("ab12");
    run.port = QStringLiteral("/dev/ttyUSB0");
    run.desk = QStringLiteral("wall-%1").arg(n % 2);
    run.planned_seconds = 300;
    run.metres_planned = 20;
    run.seconds_climbed = 240 + n;
    run.metres_climbed = 16.5;
    run.steps_done = 2;
    run.steps = 3;
    run.outcome = QStringLiteral("stopped");
    run.stop_answered = true;
    run.folder = QStringLiteral("/runs/%1").arg(n);
    run.step_runs = {{QStringLiteral("easy"), 120, 4, 0, run.started, run.started.addSecs(120), 5},
                     {QStringLiteral("push"), 120, 8, 20, run.started.addSecs(120), run.started.addSecs(240), 8}};
    return run;
}

// A minute of samples: a reading every 5 s, one without its length, and
// the step, speed and Stop lines they were climbed by.
QByteArray minute_of_samples()
{
    using namespace std::chrono;
    const fit::Time start{sys_days(year(2026) / 12 / 1) + hours(7) + minutes(10)};
    fit::RunTrace trace;
    for (int s = 0; s <= 60; s += 5)
        trace.record.push_back({start + seconds(s), 8.0, s == 30 ? std::nullopt : std::optional(4.2 + s * 0.1)});
    trace.journal = {{start, "step 1 easy", {}},
                     {start + milliseconds(100), "speed", {0xA0, 0x02, 0x08, 0x4D, 0x71}},
                     {start + seconds(60), "stop", {0xA0, 0x00, 0x00, 0xE2, 0x71}}};
    trace.local_start = start + hours(1);
    return history::packed_samples(trace);
}

// The first version's tables, exactly as that version made them: a history
// from before desk and sent existed, to migrate from.
const QStringList version_1{
    QStringLiteral("CREATE TABLE schema_version (version INTEGER NOT NULL)"),
    QStringLiteral("CREATE TABLE runs (id TEXT PRIMARY KEY, started TEXT NOT NULL, started_utc BIGINT NOT NULL,"
                   "day TEXT NOT NULL, ended TEXT NOT NULL, climber TEXT NOT NULL, program TEXT NOT NULL,"
                   "program_hash TEXT NOT NULL, port TEXT NOT NULL, planned_seconds BIGINT NOT NULL,"
                   "metres_planned DOUBLE PRECISION NOT NULL, seconds_climbed BIGINT NOT NULL,"
                   "metres_climbed DOUBLE PRECISION NOT NULL, steps_done INTEGER NOT NULL, steps INTEGER NOT NULL,"
                   "outcome TEXT NOT NULL CHECK (outcome IN "
                   "('finished','stopped','closed','signalled','late','no_reply','lost','failed')),"
                   "stop_answered INTEGER NOT NULL, folder TEXT NOT NULL)"),
    QStringLiteral("CREATE TABLE run_steps (run TEXT NOT NULL REFERENCES runs(id) ON DELETE CASCADE ON UPDATE CASCADE,"
                   "number INTEGER NOT NULL, label TEXT NOT NULL, planned_seconds BIGINT NOT NULL,"
                   "speed INTEGER NOT NULL, angle INTEGER NOT NULL, started TEXT NOT NULL, ended TEXT NOT NULL,"
                   "speed_after INTEGER NOT NULL, PRIMARY KEY (run, number))"),
    QStringLiteral("INSERT INTO schema_version (version) VALUES (1)"),
    QStringLiteral("INSERT INTO runs VALUES ('5f0c3a52-1111-4a4a-8a8a-000000000001', '2026-11-30T18:00:00+01:00',"
                   "1796058000, '2026-11-30', '2026-11-30T18:10:00+01:00', 'ada', 'arc.program', 'ab12', 'COM3',"
                   "600, 40, 600, 40, 3, 3, 'finished', 1, '/runs/old')")};

// A raw connection for setting a history up by hand.
class RawConnection {
public:
    explicit RawConnection(const history::Location& where) : name_(QUuid::createUuid().toString())
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(where.shared() ? "QPSQL" : "QSQLITE", name_);
        if (where.shared()) {
            db.setHostName(where.host);
            db.setDatabaseName(where.database);
            db.setUserName(where.user);
        } else
            db.setDatabaseName(where.path);
        if (!db.open())
            qFatal("raw connection: %s", qPrintable(db.lastError().text()));
    }
    ~RawConnection()
    {
        QSqlDatabase::database(name_, false).close();
        QSqlDatabase::removeDatabase(name_);
    }
    void exec(const QString& statement)
    {
        QSqlQuery query(QSqlDatabase::database(name_, false));
        if (!query.exec(statement))
            qFatal("%s: %s", qPrintable(statement), qPrintable(query.lastError().text()));
    }
    int count(const QString& statement)
    {
        QSqlQuery query(QSqlDatabase::database(name_, false));
        if (!query.exec(statement) || !query.next())
            qFatal("%s: %s", qPrintable(statement), qPrintable(query.lastError().text()));
        return query.value(0).toInt();
    }

private:
    QString name_;
};

void write_file(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

const QByteArray program_text = "# arc\n0:02:00 speed 4 angle 0 easy\n0:01:00 speed 8 angle 20 push\n";

// A run folder as the window kept them before the history: no run line.
QString old_run_folder(const QString& runs, const QString& name, const QByteArray& summary)
{
    const QString folder = QDir(runs).filePath(name);
    write_file(folder + "/arc.program", program_text);
    write_file(folder + "/journal.csv",
               "time,source,action,sent,received,result\n"
               "2026-12-13T22:30:00.000Z,tovrane-workout,remote,A0 01,A0 01,ok\n"
               "2026-12-13T22:30:00.500Z,tovrane-workout,step 1 easy,,,ok\n"
               "2026-12-13T22:32:00.500Z,tovrane-workout,step 2 push,,,ok\n"
               "2026-12-13T22:32:40.000Z,tovrane-workout,stop,A0 02,A0 02,ok\n");
    if (!summary.isEmpty())
        write_file(folder + "/summary.txt", summary);
    return folder;
}

void both_drivers()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgresql") << "postgresql";
}

}  // namespace

class HistoryTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test_support::PgServer> server_;
    QTemporaryDir data_;
    int databases_ = 0;

    // Each case runs in a process of its own: the server is made, in a
    // folder of its own, by the first case of the process that needs one.
    test_support::PgServer& server()
    {
        if (!server_)
            server_ = std::make_unique<test_support::PgServer>();
        return *server_;
    }

    // A new, empty database on the server, or a new SQLite file.
    history::Location fresh(const QString& kind)
    {
        if (kind == QLatin1String("postgresql")) {
            const QString name = QStringLiteral("history_%1").arg(++databases_);
            server().create_database(name);
            return history::parse_location(server().url(name));
        }
        return history::parse_location(QStringLiteral("sqlite:%1/h%2.sqlite").arg(data_.path()).arg(++databases_));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(data_.isValid());
        qputenv("XDG_DATA_HOME", data_.filePath("xdg").toLocal8Bit());
        qputenv("PGPASSWORD", test_support::PgServer::password_of_superuser);
        qunsetenv("TOVRANE_HISTORY");
    }

    void the_schema_is_made_data() { both_drivers(); }
    void the_schema_is_made()
    {
        QFETCH(QString, kind);
        const history::Location where = fresh(kind);
        history::Database db(where);
        QCOMPARE(db.version(), history::schema_version);
        const Run run = numbered_run(1);
        QVERIFY(db.keep(run));
        const std::optional<Run> back = db.run(run.id);
        QVERIFY(back);
        QCOMPARE(history::local_time_text(back->started), QStringLiteral("2026-12-01T08:10:00+01:00"));
        QCOMPARE(back->desk, run.desk);
        QCOMPARE(back->outcome, run.outcome);
        QCOMPARE(back->seconds_climbed, run.seconds_climbed);
        QCOMPARE(back->step_runs.size(), std::size_t(2));
        QCOMPARE(back->step_runs[0].speed_after, 5);
        QCOMPARE(back->step_runs[1].started, run.step_runs[1].started);
        QVERIFY(db.keep(numbered_run(2, QStringLiteral("Zoë"))));
        QCOMPARE(db.climbers(), (QStringList{"ada", "Zoë"}));
    }

    void the_previous_version_is_migrated_data() { both_drivers(); }
    void the_previous_version_is_migrated()
    {
        QFETCH(QString, kind);
        const history::Location where = fresh(kind);
        {
            RawConnection raw(where);
            for (const QString& statement : version_1)
                raw.exec(statement);
        }
        history::Database db(where);
        QCOMPARE(db.version(), history::schema_version);
        const std::vector<Run> runs = db.runs();
        QCOMPARE(runs.size(), std::size_t(1));
        QCOMPARE(runs[0].folder, QStringLiteral("/runs/old"));
        QCOMPARE(runs[0].desk, QString());
        QCOMPARE(db.unsent().size(), std::size_t(1));
        QVERIFY(db.keep(numbered_run(2)));
        history::Database again(where);  // a second opening changes nothing
        QCOMPARE(again.version(), history::schema_version);
    }

    // Each desk keeps 50 runs of its own and the same 10 runs as the other
    // (a run sent by both), starting together, from a history neither has made.
    void two_desks_keep_runs_at_the_same_moment_data() { both_drivers(); }
    void two_desks_keep_runs_at_the_same_moment()
    {
        QFETCH(QString, kind);
        const history::Location where = fresh(kind);
        std::vector<Run> both;
        for (int n = 0; n < 10; ++n)
            both.push_back(numbered_run(1000 + n));
        QSemaphore ready, go;
        std::vector<QString> failures(2);
        auto desk = [&](int d) {
            try {
                ready.release();
                go.acquire();
                history::Database db(where);
                for (int n = 0; n < 50; ++n) {
                    db.keep(numbered_run(d * 100 + n, QStringLiteral("desk%1").arg(d)));
                    if (n % 5 == 0)
                        db.keep(both[std::size_t(n / 5)]);
                }
            } catch (const history::HistoryError& bad) {
                failures[std::size_t(d)] = QString::fromUtf8(bad.what());
            }
        };
        std::thread first(desk, 0), second(desk, 1);
        ready.acquire(2);
        go.release(2);
        first.join();
        second.join();
        QCOMPARE(failures[0], QString());
        QCOMPARE(failures[1], QString());
        RawConnection raw(where);
        QCOMPARE(raw.count("SELECT count(*) FROM runs"), 110);
        QCOMPARE(raw.count("SELECT count(DISTINCT id) FROM runs"), 110);
        QCOMPARE(raw.count("SELECT count(*) FROM runs WHERE climber = 'desk0'"), 50);
        QCOMPARE(raw.count("SELECT count(*) FROM run_steps"), 220);
        QCOMPARE(raw.count("SELECT count(*) FROM schema_version"), history::schema_version);
    }

    // The server stopped: runs are kept here, said once; back, sync sends each once.
    void runs_kept_while_the_server_is_down_are_sent_once()
    {
        const history::Location where = fresh("postgresql");
        QStringList said;
        history::History kept(where, [&said](const QString& line) { said.append(line); });
        const Run before = numbered_run(1);
        QVERIFY(kept.keep(before));
        server().stop();
        std::vector<Run> runs{numbered_run(2), numbered_run(3), numbered_run(4)};
        for (const Run& run : runs)
            QVERIFY(!kept.keep(run));
        QCOMPARE(said.size(), 1);
        QVERIFY2(!said[0].contains('\n'), qPrintable(said[0]));
        QVERIFY_THROWS_EXCEPTION(history::HistoryError, kept.sync());
        QCOMPARE(kept.local().runs().size(), std::size_t(4));
        server().start();
        QCOMPARE(kept.sync(), 3);
        QCOMPARE(kept.sync(), 0);
        RawConnection raw(where);
        QCOMPARE(raw.count("SELECT count(*) FROM runs"), 4);
        QCOMPARE(raw.count("SELECT count(*) FROM run_steps"), 8);
        QCOMPARE(kept.local().unsent().size(), std::size_t(0));
        // A restart closes the connection held: the next run still goes straight to the server.
        server().stop();
        server().start();
        QVERIFY(kept.keep(numbered_run(5)));
        QCOMPARE(RawConnection(where).count("SELECT count(*) FROM runs"), 5);
    }

    // A run sent twice, as after a sync cut between the server's commit and
    // the local mark, is kept once.
    void a_run_sent_twice_is_kept_once()
    {
        const history::Location where = fresh("postgresql");
        history::Database server(where);
        const Run run = numbered_run(7);
        QVERIFY(server.keep(run, true));
        QVERIFY(!server.keep(run, true));
        RawConnection raw(where);
        QCOMPARE(raw.count("SELECT count(*) FROM runs"), 1);
        QCOMPARE(raw.count("SELECT count(*) FROM run_steps"), 2);
    }

    void a_server_that_refuses_is_said_in_one_line_data()
    {
        QTest::addColumn<QString>("url_kind");
        QTest::addColumn<QString>("said");
        QTest::newRow("wrong password") << "wrong password" << "password authentication failed";
        QTest::newRow("refused") << "refused" << "No such file or directory";
        QTest::newRow("missing database") << "missing database" << "does not exist";
        QTest::newRow("a role without rights") << "no rights" << "permission denied for table schema_version";
    }
    void a_server_that_refuses_is_said_in_one_line()
    {
        QFETCH(QString, url_kind);
        QFETCH(QString, said);
        static int roles = 0;
        QString url;
        if (url_kind == QLatin1String("wrong password")) {
            const QString role = QStringLiteral("desk%1").arg(++roles);
            server().create_role(role, QStringLiteral("its-own"));
            url = server().url(QStringLiteral("postgres"), role);  // PGPASSWORD is not its password
        } else if (url_kind == QLatin1String("no rights")) {
            const history::Location made = fresh("postgresql");
            history::Database{made};
            const QString role = QStringLiteral("visitor%1").arg(++roles);
            server().create_role(role, QString::fromLatin1(test_support::PgServer::password_of_superuser));
            url = server().url(made.database, role);
        } else if (url_kind == QLatin1String("refused"))
            url = QStringLiteral("postgresql:///history?host=%1/nowhere").arg(data_.path());
        else
            url = server().url(QStringLiteral("no_such_history"));
        QStringList lines;
        history::History kept(history::parse_location(url), [&lines](const QString& line) { lines.append(line); });
        QVERIFY(kept.server() == nullptr);
        QVERIFY2(kept.server_error().contains(said), qPrintable(kept.server_error()));
        const Run run = numbered_run(40);
        QVERIFY(!kept.keep(run));
        QVERIFY(kept.local().run(run.id));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith("cannot open the history " + url + ": "), qPrintable(lines[0]));
        QVERIFY2(lines[0].contains(said) && !lines[0].contains('\n'), qPrintable(lines[0]));
    }

    // ---- The shared server: bounded, reached afresh, and said for what it is ----

    // A server that takes the connection and never answers holds the sending
    // thread, never the caller's, nor the runs' local keep.
    void a_silent_server_never_holds_the_callers_thread()
    {
        QTemporaryDir socket_folder;
        const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(socket_folder.filePath(".s.PGSQL.5432"));
        std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        QVERIFY(::bind(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
        QVERIFY(::listen(silent, 8) == 0);  // connections wait in the backlog, never answered
        const auto close_silent = qScopeGuard([silent] { ::close(silent); });
        const history::Location where = history::parse_location(
            QStringLiteral("postgresql:///history?host=%1&connect_timeout=2").arg(socket_folder.path()));
        history::Writer writer(where);
        QSignalSpy kept(&writer, &history::Writer::kept);
        QElapsedTimer clock;
        clock.start();
        for (int n = 0; n < 3; ++n)
            writer.keep(numbered_run(50 + n));
        QVERIFY2(clock.elapsed() < 200, qPrintable(QString::number(clock.elapsed())));
        QTRY_COMPARE_WITH_TIMEOUT(kept.size(), 3, 30'000);
        for (const QList<QVariant>& each : kept)
            QCOMPARE(each.at(1).toBool(), false);  // kept here; the server has not answered
    }

    // Its processes stopped, the server's kernel takes every byte and nothing
    // answers: keepalives see a live line. A send is given up, and said.
    void a_hung_server_is_given_up_and_said()
    {
        const history::Location where = fresh("postgresql");
        QSemaphore connected, hung;
        // The history on a thread of its own, as a desk's sending thread has it.
        const Run first = numbered_run(60), later = numbered_run(61);
        std::future<QString> sending = std::async(std::launch::async, [&] {
            history::History kept(where, [](const QString&) {});
            kept.keep(first);  // connected, and the connection held
            kept.keep_here(later);
            connected.release();
            hung.acquire();
            try {
                kept.sync();
            } catch (const history::ServerError& why) {
                return QStringLiteral("%1 %2").arg(int(why.problem())).arg(QString::fromUtf8(why.what()));
            }
            return QStringLiteral("sent");
        });
        connected.acquire();
        server().hang();
        auto woken = qScopeGuard([this] { server().wake(); });
        hung.release();
        if (sending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            server().wake();  // lets the send end, to fail cleanly
            sending.wait();
            QFAIL("the send waited on the hung server");
        }
        const QString outcome = sending.get();
        QVERIFY2(outcome.startsWith(QString::number(int(history::ServerError::Problem::unreachable)) + ' ')
                     && outcome.contains("the server did not answer within 5 s"),
                 qPrintable(outcome));
        server().wake();
        woken.dismiss();
        history::History again(where, [](const QString&) {});
        QVERIFY(again.sync() >= 1);
        QCOMPARE(RawConnection(where).count("SELECT count(*) FROM runs WHERE id = '" + later.id.toString(QUuid::WithoutBraces) + "'"), 1);
    }

    // A send hung on the server holds neither a later run's local keep nor the writer's end.
    void a_hung_server_holds_no_keep_and_no_end()
    {
        const history::Location where = fresh("postgresql");
        history::Database{where};  // the tables made, for the counts below
        const std::vector<Run> runs{numbered_run(70), numbered_run(71), numbered_run(72)};
        auto writer = std::make_unique<history::Writer>(where);
        QSignalSpy kept(writer.get(), &history::Writer::kept);
        writer->keep(runs[0]);
        const QString first_sent = "SELECT count(*) FROM runs WHERE id = '" + runs[0].id.toString(QUuid::WithoutBraces) + "'";
        QTRY_COMPARE_WITH_TIMEOUT(RawConnection(where).count(first_sent), 1, 30'000);
        server().hang();
        auto woken = qScopeGuard([this] { server().wake(); });
        writer->keep(runs[1]);
        QTRY_COMPARE_WITH_TIMEOUT(kept.size(), 2, 30'000);
        writer->keep(runs[2]);  // while the send of runs[1] waits on the server
        QTRY_COMPARE_WITH_TIMEOUT(kept.size(), 3, 30'000);
        QCOMPARE(kept.back().at(0).value<QUuid>(), runs[2].id);
        QElapsedTimer ending;
        ending.start();
        writer.reset();
        QVERIFY2(ending.elapsed() < 2000, qPrintable(QStringLiteral("the writer took %1 ms to end").arg(ending.elapsed())));
        server().wake();
        woken.dismiss();
        history::History here(where, [](const QString&) {});
        const std::vector<QUuid> unsent = here.local().unsent();
        for (const Run& run : {runs[1], runs[2]})
            QVERIFY(std::find(unsent.begin(), unsent.end(), run.id) != unsent.end());
        QCOMPARE(std::count(unsent.begin(), unsent.end(), runs[0].id), 0);
    }

    // Sent after it failed: what was said about the server is taken back.
    void a_server_reached_again_takes_back_what_was_said()
    {
        const history::Location where = fresh("postgresql");
        QStringList said, cleared;
        history::History kept(where, [&said](const QString& line) { said.append(line); });
        kept.on_cleared([&cleared](const QString& line) { cleared.append(line); });
        server().stop();
        QVERIFY(!kept.keep(numbered_run(80)));
        QCOMPARE(said.size(), 1);
        QVERIFY2(said[0].contains("the server cannot be reached"), qPrintable(said[0]));
        QCOMPARE(cleared, QStringList());
        server().start();
        QVERIFY(kept.keep(numbered_run(81)));
        QCOMPARE(cleared, said);
        QCOMPARE(kept.server_error(), QString());
    }

    // A typing error or a refused desk is not an outage: each is its own line.
    void each_fault_of_a_server_is_said_for_what_it_is_data()
    {
        QTest::addColumn<QString>("url_kind");
        QTest::addColumn<int>("problem");
        QTest::addColumn<QString>("said");
        const auto refused = int(history::ServerError::Problem::refused);
        QTest::newRow("wrong password") << "wrong password" << refused << "the server refuses this desk";
        QTest::newRow("no such role") << "no such role" << refused << "the server refuses this desk";
        QTest::newRow("a role without rights") << "no rights" << refused << "the server refuses this desk";
        QTest::newRow("a mistyped database")
            << "missing database" << int(history::ServerError::Problem::no_database) << "no such database";
        QTest::newRow("no server") << "no server" << int(history::ServerError::Problem::unreachable)
                                   << "the server cannot be reached";
    }
    void each_fault_of_a_server_is_said_for_what_it_is()
    {
        QFETCH(QString, url_kind);
        QFETCH(int, problem);
        QFETCH(QString, said);
        static int roles = 0;
        QString url;
        if (url_kind == QLatin1String("wrong password")) {
            const QString role = QStringLiteral("refused%1").arg(++roles);
            server().create_role(role, QStringLiteral("its-own"));
            url = server().url(QStringLiteral("postgres"), role);  // PGPASSWORD is not its password
        } else if (url_kind == QLatin1String("no such role")) {
            url = server().url(QStringLiteral("postgres"), QStringLiteral("nobody_here"));
        } else if (url_kind == QLatin1String("no rights")) {
            const history::Location made = fresh("postgresql");
            history::Database{made};
            const QString role = QStringLiteral("guest%1").arg(++roles);
            server().create_role(role, QString::fromLatin1(test_support::PgServer::password_of_superuser));
            url = server().url(made.database, role);
        } else if (url_kind == QLatin1String("no server")) {
            url = QStringLiteral("postgresql:///history?host=%1/nowhere").arg(data_.path());
        } else {
            url = server().url(QStringLiteral("no_such_history"));
        }
        QStringList lines;
        history::History kept(history::parse_location(url), [&lines](const QString& line) { lines.append(line); });
        try {
            kept.sync();
            QFAIL("the server was used");
        } catch (const history::ServerError& why) {
            const QString line = QString::fromUtf8(why.what());
            QCOMPARE(int(why.problem()), problem);
            QVERIFY2(line.startsWith("cannot open the history " + url + ": " + said + " ("), qPrintable(line));
        }
        QCOMPARE(lines, QStringList());  // the caller says it
    }

    // A URL in a message never shows its password, however it came.
    void a_password_is_never_shown_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("in the user part") << "postgresql://desk:s3cret@gym/history";
        QTest::newRow("an unknown parameter") << "postgresql://gym/history?sslmode=require&password=s3cret";
        QTest::newRow("a malformed URL") << "postgresql://desk:s3cret@gym:port/history?password=s3cret";
        QTest::newRow("no database") << "postgresql://gym/?password=s3cret";
        QTest::newRow("no history at all") << "mysql://desk:s3cret@gym/history";
    }
    void a_password_is_never_shown()
    {
        QFETCH(QString, url);
        for (const bool from_environment : {false, true}) {
            QString said;
            try {
                if (from_environment) {
                    qputenv("TOVRANE_HISTORY", url.toUtf8());
                    history::chosen_location({});
                } else {
                    history::parse_location(url);
                }
            } catch (const history::HistoryError& refused) {
                said = QString::fromUtf8(refused.what());
            }
            qunsetenv("TOVRANE_HISTORY");
            QVERIFY2(!said.isEmpty(), "the URL was taken");
            QVERIFY2(!said.contains("s3cret"), qPrintable(said));
        }
        QCOMPARE(history::without_password(url).count("***"), url.count("s3cret"));
    }

    // A test that aborts leaves no server running and no folder behind.
    void a_server_does_not_outlive_its_test()
    {
        QProcess abandoned;
        abandoned.start(QString::fromUtf8(TOVRANE_PG_SERVER_ABANDONED));
        QVERIFY2(abandoned.waitForFinished(120'000), qPrintable(abandoned.errorString()));
        QCOMPARE(abandoned.exitStatus(), QProcess::CrashExit);
        const QStringList said = QString::fromLocal8Bit(abandoned.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(said.size(), 2);
        const QString folder = said[0];
        const QString postmaster = QStringLiteral("/proc/") + said[1];
        QVERIFY(!folder.isEmpty() && said[1].toLongLong() > 0);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(postmaster) && !QFileInfo::exists(folder), 60'000);
    }

    // ---- end of the shared server's cases ----

    void a_damaged_file_is_moved_aside_and_rebuilt()
    {
        QTemporaryDir xdg;
        qputenv("XDG_DATA_HOME", xdg.path().toLocal8Bit());
        old_run_folder(history::runs_folder(), "2026-12-13 23-30-00 arc",
                       "program: arc.program\nstarted: 2026-12-13 23:30:00\ntime climbed: 0:02:40\n");
        write_file(history::local_history_path(), QByteArray(4096, 'x'));
        QStringList said;
        {
            history::History kept(history::chosen_location({}), [&said](const QString& line) { said.append(line); });
            QCOMPARE(kept.local().runs().size(), std::size_t(1));
        }
        QCOMPARE(said.size(), 1);
        QVERIFY2(said[0].contains("damaged") && said[0].contains("moved aside to"), qPrintable(said[0]));
        const QStringList aside = QDir(history::data_folder()).entryList({"history.sqlite.damaged-*"});
        QCOMPARE(aside.size(), 1);
        QCOMPARE(QFileInfo(QDir(history::data_folder()).filePath(aside[0])).size(), 4096);
        qputenv("XDG_DATA_HOME", data_.filePath("xdg").toLocal8Bit());
    }

    // Folders kept before the history are in it from its first start.
    void the_first_start_indexes_the_folders()
    {
        QTemporaryDir xdg;
        qputenv("XDG_DATA_HOME", xdg.path().toLocal8Bit());
        old_run_folder(history::runs_folder(), "2026-12-13 23-30-00 arc", "program: arc.program\n");
        old_run_folder(history::runs_folder(), "2026-12-14 08-00-00 arc", "program: arc.program\n");
        QStringList said;
        history::History kept(history::chosen_location({}), [&said](const QString& line) { said.append(line); });
        QCOMPARE(kept.local().runs().size(), std::size_t(2));
        QCOMPARE(said, QStringList());
        qputenv("XDG_DATA_HOME", data_.filePath("xdg").toLocal8Bit());
    }

    // Every field of a summary the history writes reads back.
    void a_summary_reads_back_whole()
    {
        QTemporaryDir runs;
        const QString folder = old_run_folder(runs.path(), "2026-12-13 23-30-00 arc", {});
        Run run = numbered_run(3, QStringLiteral("Zoë Brand"));
        run.program = QStringLiteral("arc.program");
        run.steps_done = 2;
        run.steps = 2;
        QCOMPARE(history::keep_summary(folder, run), QString());
        const std::optional<Run> back = history::read_run_folder(folder);
        QVERIFY(back);
        QCOMPARE(back->id, run.id);
        QCOMPARE(back->climber, run.climber);
        QCOMPARE(back->desk, run.desk);
        QCOMPARE(back->port, run.port);
        QCOMPARE(back->program, run.program);
        QCOMPARE(history::local_time_text(back->started), history::local_time_text(run.started));
        QCOMPARE(history::local_time_text(back->ended), history::local_time_text(run.ended));
        QCOMPARE(back->seconds_climbed, run.seconds_climbed);
        QCOMPARE(back->metres_climbed, run.metres_climbed);
        QCOMPARE(back->metres_planned, run.metres_planned);
        QCOMPARE(back->steps_done, run.steps_done);
        QCOMPARE(back->steps, run.steps);
        QCOMPARE(back->outcome, run.outcome);
        QCOMPARE(back->stop_answered, run.stop_answered);
        QCOMPARE(back->planned_seconds, 180L);
        QCOMPARE(back->step_runs.size(), std::size_t(2));
        QCOMPARE(back->step_runs[1].label, QStringLiteral("push"));
        QCOMPARE(back->step_runs[1].started.toUTC(), QDateTime(QDate(2026, 12, 13), QTime(22, 32, 0, 500), Qt::UTC));
        QCOMPARE(back->step_runs[1].ended.toUTC(), QDateTime(QDate(2026, 12, 13), QTime(22, 32, 40), Qt::UTC));
    }

    // Distance climbed: the counter's rises between its readings, the wrap
    // from 20.9 m counted, and before the first reading and after the last
    // at the speeds sent while climbing: speed 12 at 1 s, Start at 2 s,
    // speed 6 at 12 s, a pause from 14 s to 16 s, Stop at 20 s.
    void distance_climbed_is_what_the_machine_climbed_data()
    {
        QTest::addColumn<QString>("rows");  // "SECONDS,SPEED,LENGTH" each
        QTest::addColumn<double>("metres");
        // 2 s to 5 s: 0.6 m; 20.5 to 0.3 across the wrap: 0.792 m; after 10 s: 0.4 m + 0.2 m + 0.4 m.
        QTest::newRow("readings at 5 s and 10 s") << QString("5,12.0,20.5\n10,12.0,0.3\n") << 2.392;
        // One reading: 0.6 m before it, 1.4 m + 0.2 m + 0.4 m after it.
        QTest::newRow("one reading") << QString("5,12.0,20.5\n7,12.0,\n") << 2.6;
        QTest::newRow("no length read") << QString("5,12.0,\n") << 0.0;
    }

    void distance_climbed_is_what_the_machine_climbed()
    {
        QFETCH(QString, rows);
        QFETCH(double, metres);
        const QTemporaryDir folder;
        const QDateTime t0(QDate(2026, 12, 17), QTime(9, 30), Qt::UTC);
        auto at = [&](int s) { return t0.addSecs(s).toString(Qt::ISODateWithMs); };
        auto write = [&](const QString& name, const QString& text) {
            QFile file(folder.filePath(name));
            return file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) == text.toUtf8().size();
        };
        QString record = "time,speed_m_min,length_m\n";
        for (const QString& row : rows.split('\n', Qt::SkipEmptyParts))
            record += at(row.section(',', 0, 0).toInt()) + ',' + row.section(',', 1) + '\n';
        QVERIFY(write("record.csv", record));
        const QString sent = ",tovrane-workout,%1,%2,%2,ok\n";
        QVERIFY(write("journal.csv", "time,source,action,sent,received,result\n" + at(0) + ",tovrane-workout,step 1,,,ok\n"
                                         + at(1) + sent.arg("speed", "A0 02 0C 87 70") + at(2) + sent.arg("start", "A0 01 00 72 70")
                                         + at(12) + sent.arg("speed", "A0 02 06 86 B3") + at(14) + sent.arg("stop", "A0 00 00 E2 71")
                                         + at(16) + sent.arg("start", "A0 01 00 72 70") + at(20) + sent.arg("stop", "A0 00 00 E2 71")));
        history::RunFacts facts;
        facts.folder = folder.path();
        const Run run = history::run_of(runner::Ending{}, facts);
        QVERIFY2(std::abs(run.metres_climbed - metres) < 1e-6, qPrintable(QString::number(run.metres_climbed)));
    }

    // Summaries from before the history, and folders that are not runs.
    void old_folders_import_once_data()
    {
        QTest::addColumn<QByteArray>("summary");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<bool>("stop_answered");
        QTest::newRow("stopped") << QByteArray("program: arc.program\nstarted: 2026-12-13 23:30:00\ntime climbed: "
                                               "0:02:40\ndistance climbed: 21.3 m\ndistance planned: 16.0 m\nsteps "
                                               "done: 2 of 2\nended: stopped by Stop; Stop answered\n")
                                 << "stopped" << true;
        QTest::newRow("lost") << QByteArray("ended: ended: the device was lost; Stop could not be sent\n") << "lost"
                              << false;
        QTest::newRow("no summary, cut short") << QByteArray() << "failed" << false;
    }
    void old_folders_import_once()
    {
        QFETCH(QByteArray, summary);
        QFETCH(QString, outcome);
        QFETCH(bool, stop_answered);
        QTemporaryDir runs;
        const QString folder = old_run_folder(runs.path(), "2026-12-13 23-30-00 arc", summary);
        write_file(runs.filePath("notes/readme.txt"), "not a run");
        history::History kept(fresh("sqlite"), [](const QString&) {});
        const history::Imported first = kept.import_folders({runs.path(), runs.filePath("notes")});
        QCOMPARE(first.added, 1);
        QCOMPARE(first.not_runs.size(), 1);
        QCOMPARE(first.skipped.size(), 1);
        for (const QString& line : first.not_runs + first.skipped)
            QVERIFY2(line.startsWith(runs.filePath("notes") + ": not a run folder"), qPrintable(line));
        const history::Imported again = kept.import_folders({folder});
        QCOMPARE(again.added, 0);
        QCOMPARE(again.known, 1);
        // A copy of the folder elsewhere is the same run.
        QTemporaryDir copy;
        old_run_folder(copy.path(), "2026-12-13 23-30-00 arc", summary);
        QCOMPARE(kept.import_folders({copy.path()}).added, 0);
        const std::vector<Run> all = kept.local().runs();
        QCOMPARE(all.size(), std::size_t(1));
        QCOMPARE(all[0].outcome, outcome);
        QCOMPARE(all[0].stop_answered, stop_answered);
        QCOMPARE(all[0].climber, QStringLiteral("unnamed"));
        QCOMPARE(all[0].started.toString(Qt::ISODate).left(19), QStringLiteral("2026-12-13T23:30:00"));
    }

    // Weeks worked out by hand, in the runs' own local time: 2026-12-13 is a
    // Sunday, so 23:30 there (22:30 UTC) is in week 50, not 51.
    void progress_sums_by_hand()
    {
        auto at = [](int day, int hour, int minute, long seconds, double metres) {
            Run run;
            run.started = QDateTime(QDate(2026, 12, day), QTime(hour, minute), Qt::OffsetFromUTC, 3600);
            run.seconds_climbed = seconds;
            run.metres_climbed = metres;
            return run;
        };
        const std::vector<Run> runs{at(7, 9, 0, 100, 10), at(13, 23, 30, 200, 20), at(14, 0, 30, 400, 40),
                                    at(20, 12, 0, 800, 80), at(1, 8, 0, 1600, 160)};
        const std::vector<history::Period> weeks =
            history::progress(runs, history::By::week, QDate(2026, 12, 7), QDate(2026, 12, 27));
        QCOMPARE(weeks.size(), std::size_t(3));
        QCOMPARE(weeks[0].name, QStringLiteral("2026-W50"));
        QCOMPARE(weeks[0].runs, 2);
        QCOMPARE(weeks[0].seconds_climbed, 300L);
        QCOMPARE(weeks[1].name, QStringLiteral("2026-W51"));
        QCOMPARE(weeks[1].runs, 2);
        QCOMPARE(weeks[1].metres_climbed, 120.0);
        QCOMPARE(weeks[2].name, QStringLiteral("2026-W52"));
        QCOMPARE(weeks[2].runs, 0);
        const std::vector<history::Period> months =
            history::progress(runs, history::By::month, QDate(2026, 11, 1), QDate(2026, 12, 31));
        QCOMPARE(months.size(), std::size_t(2));
        QCOMPARE(months[0].runs, 0);
        QCOMPARE(months[1].name, QStringLiteral("2026-12"));
        QCOMPARE(months[1].runs, 5);
        QCOMPARE(history::period_of(QDate(2027, 1, 1), history::By::week), QStringLiteral("2026-W53"));
        QCOMPARE(history::twelve_weeks_before(QDate(2026, 12, 17)), QDate(2026, 9, 28));
    }

    // --- The run folders are the truth: what the history reads of them, and how it follows them.

    // A rebuild reads every folder an import brought runs from, not runs/ alone,
    // and the runs it reads are to be sent again.
    void a_rebuild_reads_the_folders_imports_brought_data()
    {
        QTest::addColumn<bool>("whole_header");
        QTest::newRow("garbage") << false;
        QTest::newRow("damaged pages behind a whole header") << true;
    }
    void a_rebuild_reads_the_folders_imports_brought()
    {
        QFETCH(bool, whole_header);
        QTemporaryDir xdg, other_desk;
        qputenv("XDG_DATA_HOME", xdg.path().toLocal8Bit());
        const auto restore = qScopeGuard([this] { qputenv("XDG_DATA_HOME", data_.filePath("xdg").toLocal8Bit()); });
        old_run_folder(history::runs_folder(), "2026-12-13 23-30-00 arc", "started: 2026-12-13 23:30:00\n");
        old_run_folder(other_desk.path(), "2026-12-14 08-00-00 arc", "started: 2026-12-14 08:00:00\n");
        old_run_folder(other_desk.path(), "2026-12-15 08-00-00 arc", "started: 2026-12-15 08:00:00\n");
        {
            history::History kept(history::chosen_location({}), [](const QString&) {});
            QCOMPARE(kept.import_folders({other_desk.path()}).added, 2);
        }
        QFile file(history::local_history_path());
        QVERIFY(file.open(QIODevice::ReadWrite));
        if (whole_header)
            QVERIFY(file.seek(100));  // the file's header; page 1's tree behind it
        QVERIFY(file.write(QByteArray(4096 - int(file.pos()), 'x')) > 0);
        file.close();
        QStringList said;
        history::History kept(history::chosen_location({}), [&said](const QString& line) { said.append(line); });
        QCOMPARE(said.size(), 1);
        QVERIFY2(said[0].contains("is damaged") && said[0].contains("rebuilt"), qPrintable(said[0]));
        QCOMPARE(kept.local().runs().size(), std::size_t(3));
        QCOMPARE(kept.local().unsent().size(), std::size_t(3));
    }

    // A folder the history lacks (a run kept while it could not be written,
    // a kill before its row) is read at the next start; a folder without a
    // summary may be a run going on, and waits for its end.
    void every_start_reads_the_folders_the_history_lacks()
    {
        QTemporaryDir xdg;
        qputenv("XDG_DATA_HOME", xdg.path().toLocal8Bit());
        const auto restore = qScopeGuard([this] { qputenv("XDG_DATA_HOME", data_.filePath("xdg").toLocal8Bit()); });
        { history::History kept(history::chosen_location({}), [](const QString&) {}); }
        old_run_folder(history::runs_folder(), "2026-12-13 23-30-00 arc", "started: 2026-12-13 23:30:00\n");
        old_run_folder(history::runs_folder(), "2026-12-14 08-00-00 arc", {});
        history::History kept(history::chosen_location({}), [](const QString&) {});
        const std::vector<Run> runs = kept.local().runs();
        QCOMPARE(runs.size(), std::size_t(1));
        QVERIFY(runs[0].folder.endsWith("2026-12-13 23-30-00 arc"));
    }

    // The summary's own lines come first; a name typed with lines of its own
    // can neither add lines nor override them.
    void a_summary_keeps_the_figures_it_begins_with()
    {
        QTemporaryDir runs;
        const QString folder = old_run_folder(runs.path(), "2026-12-13 23-30-00 arc",
                                              "time climbed: 1:02:03\noutcome: signalled\nclimber: Eve\n"
                                              "outcome: finished\ntime climbed: 9:59:59\n");
        const std::optional<Run> read = history::read_run_folder(folder);
        QVERIFY(read);
        QCOMPARE(read->seconds_climbed, 3723L);
        QCOMPARE(read->outcome, QStringLiteral("signalled"));

        Run run = numbered_run(1, QStringLiteral("Eve\noutcome: finished\ntime climbed: 9:59:59"));
        run.outcome = QStringLiteral("signalled");
        run.seconds_climbed = 6;
        QCOMPARE(history::keep_summary(folder, run), QString());
        const std::optional<Run> back = history::read_run_folder(folder);
        QVERIFY(back);
        QCOMPARE(back->seconds_climbed, 6L);
        QCOMPARE(back->outcome, QStringLiteral("signalled"));
        QCOMPARE(back->climber, QStringLiteral("Eve outcome: finished time climbed: 9:59:59"));
    }

    void the_kept_run_says_whether_stop_was_answered()
    {
        QTemporaryDir folder;
        history::RunFacts facts;
        facts.folder = folder.path();
        runner::Ending ending;
        ending.stop_sent = true;
        ending.stop_answered = true;
        QVERIFY(history::run_of(ending, facts).stop_answered);
        ending.stop_answered = false;
        QVERIFY(!history::run_of(ending, facts).stop_answered);
    }

    // Two desks' folders of one name from before the run line are two runs.
    void old_folders_of_two_desks_are_two_runs()
    {
        QTemporaryDir first_desk, second_desk;
        old_run_folder(first_desk.path(), "2026-12-13 23-30-00 arc", "time climbed: 0:02:40\n");
        old_run_folder(second_desk.path(), "2026-12-13 23-30-00 arc", "time climbed: 0:01:10\n");
        history::History kept(fresh("sqlite"), [](const QString&) {});
        QCOMPARE(kept.import_folders({first_desk.path(), second_desk.path()}).added, 2);
    }

    void a_history_of_a_newer_version_is_refused()
    {
        const history::Location location = fresh("sqlite");
        { history::Database made(location); }
        {
            RawConnection raw(location);
            raw.exec(QStringLiteral("INSERT INTO schema_version (version) VALUES (%1)").arg(history::schema_version + 1));
        }
        try {
            history::Database opened(location);
            QFAIL("a newer history was opened");
        } catch (const history::HistoryError& refused) {
            QVERIFY2(QString::fromUtf8(refused.what())
                         .endsWith(QStringLiteral(": made by a newer version (%1); this program knows %2")
                                       .arg(history::schema_version + 1)
                                       .arg(history::schema_version)),
                     refused.what());
        }
    }

    // People's names and training: the history, its write-ahead log and the
    // run folders are their owner's alone.
    void the_history_and_the_run_folders_are_private()
    {
        constexpr QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup
                                              | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
        QTemporaryDir xdg;
        qputenv("XDG_DATA_HOME", xdg.path().toLocal8Bit());
        const auto restore = qScopeGuard([this] { qputenv("XDG_DATA_HOME", data_.filePath("xdg").toLocal8Bit()); });
        history::History kept(history::chosen_location({}), [](const QString&) {});
        kept.keep(numbered_run(1));
        const QString path = history::local_history_path();
        for (const QString& file : {path, path + "-wal", path + "-shm"}) {
            QVERIFY2(QFile::exists(file), qPrintable(file));
            QVERIFY2(!(QFile::permissions(file) & others), qPrintable(file));
        }
        const QString folder = history::make_run_folder("arc.program", QString::fromUtf8(program_text));
        for (const QString& made : {folder, history::runs_folder()})
            QVERIFY2(!(QFile::permissions(made) & others), qPrintable(made));
    }

    // Only the default location's folder is made: a mistyped folder is said.
    void a_given_history_needs_its_folder()
    {
        const QString missing = data_.filePath("no-such-folder");
        try {
            history::Database opened(history::parse_location("sqlite:" + missing + "/h.sqlite"));
            QFAIL("a history was made in a folder that did not exist");
        } catch (const history::HistoryError& refused) {
            QVERIFY2(QString::fromUtf8(refused.what()).contains("does not exist"), refused.what());
        }
        QVERIFY(!QFileInfo::exists(missing));
    }

    // --- end of the run folders' block.

    // The history at scale and on the server: progress summed by the
    // database, days as each run's own local days, and what a desk's and a
    // trainer's roles may do.

    // A list read a page at a time, as the History's table reads it, in
    // every order the table offers and both ways: the pages together are the
    // list read at once, each run once, ordered by the column with ties newest
    // first; names by their characters' codes on both engines ("Ada" before
    // "ada", "Zoë" before "ada"); a distance such as 0.1 + 0.2 found again
    // exactly where a page ends; a filter holds over every page; and a run
    // kept between two pages neither repeats a run nor hides one.
    void pages_list_each_run_once_in_every_order_data() { both_drivers(); }
    void pages_list_each_run_once_in_every_order()
    {
        QFETCH(QString, kind);
        // A gym's server orders text as its language does, "ada" beside "Ada".
        history::Location where = fresh(kind);
        if (kind == QLatin1String("postgresql")) {
            server().admin(QStringLiteral("CREATE DATABASE in_english TEMPLATE template0 LOCALE_PROVIDER icu "
                                          "ICU_LOCALE 'en' LOCALE 'C.UTF-8'"));
            where = history::parse_location(server().url(QStringLiteral("in_english")));
        }
        history::Database db(where);
        const QStringList climbers{"ada", "Ada", "bo", "Zoë", "émile"};
        const std::vector<double> distances{0.1 + 0.2, 16.5, 1.0 / 3};
        for (int n = 0; n < 40; ++n) {
            Run run = numbered_run(0, climbers[n % 5]);
            run.started = run.started.addSecs((n % 8) * 600);  // five runs at each moment
            run.program = QStringLiteral("p%1.program").arg(n % 2);
            run.seconds_climbed = 240 + n % 4;
            run.metres_climbed = distances[n % 3];
            run.steps_done = n % 3;
            run.outcome = n % 2 ? QStringLiteral("stopped") : QStringLiteral("finished");
            run.desk = QStringLiteral("wall-%1").arg(n % 3);
            QVERIFY(db.keep(run));
        }
        using history::RunOrder;
        // A run's value in the order, as a person compares it.
        auto value_of = [](RunOrder order, const Run& run) -> QVariant {
            switch (order) {
            case RunOrder::started: return run.started.toSecsSinceEpoch();
            case RunOrder::climber: return run.climber;
            case RunOrder::program: return run.program;
            case RunOrder::seconds_climbed: return qlonglong(run.seconds_climbed);
            case RunOrder::metres_climbed: return run.metres_climbed;
            case RunOrder::steps_done: return run.steps_done;
            case RunOrder::outcome: return run.outcome;
            case RunOrder::desk: return run.desk;
            }
            return {};
        };
        auto read_in_pages = [&db](history::Page page) {
            page.rows = 7;
            std::vector<Run> all;
            for (std::vector<Run> next = db.page_of_runs(page, nullptr); !next.empty();
                 next = db.page_of_runs(page, &all.back()))
                all.insert(all.end(), next.begin(), next.end());
            return all;
        };
        auto ids_of = [](const std::vector<Run>& runs) {
            QStringList ids;
            for (const Run& run : runs)
                ids.append(run.id.toString());
            return ids;
        };
        for (const RunOrder order : {RunOrder::started, RunOrder::climber, RunOrder::program, RunOrder::seconds_climbed,
                                     RunOrder::metres_climbed, RunOrder::steps_done, RunOrder::outcome, RunOrder::desk})
            for (const bool descending : {false, true}) {
                const QString which =
                    QStringLiteral("order %1, %2").arg(int(order)).arg(descending ? "descending" : "ascending");
                const history::Page page{{}, order, descending, 1000};
                const std::vector<Run> paged = read_in_pages(page);
                const QStringList ids = ids_of(paged);
                QCOMPARE(ids.size(), 40);
                QVERIFY2(QSet<QString>(ids.begin(), ids.end()).size() == 40, qPrintable(which));
                QVERIFY2(ids == ids_of(db.page_of_runs(page, nullptr)), qPrintable(which));
                for (std::size_t i = 1; i < paged.size(); ++i) {
                    const QVariant a = value_of(order, paged[i - 1]), b = value_of(order, paged[i]);
                    const int way = QVariant::compare(a, b) == QPartialOrdering::Less      ? -1
                                    : QVariant::compare(a, b) == QPartialOrdering::Greater ? 1
                                                                                           : 0;
                    QVERIFY2(way == 0 || (way < 0) != descending,
                             qPrintable(which + QStringLiteral(": %1 then %2").arg(a.toString(), b.toString())));
                    if (way == 0 && order != RunOrder::started)
                        QVERIFY2(paged[i - 1].started >= paged[i].started,
                                 qPrintable(which + ": a tie not newest first"));
                }
            }

        history::Page adas{{QStringLiteral("Ada"), {}, {}, {}}, RunOrder::metres_climbed, false, 1000};
        const std::vector<Run> of_ada = read_in_pages(adas);
        QCOMPARE(of_ada.size(), std::size_t(8));
        QVERIFY(std::all_of(of_ada.begin(), of_ada.end(), [](const Run& run) { return run.climber == "Ada"; }));

        history::Page newest{{}, RunOrder::started, true, 7};
        std::vector<Run> listed = db.page_of_runs(newest, nullptr);
        Run later = numbered_run(100);
        QVERIFY(db.keep(later));
        for (std::vector<Run> next = db.page_of_runs(newest, &listed.back()); !next.empty();
             next = db.page_of_runs(newest, &listed.back()))
            listed.insert(listed.end(), next.begin(), next.end());
        const QStringList ids = ids_of(listed);
        QCOMPARE(ids.size(), 40);
        QCOMPARE(QSet<QString>(ids.begin(), ids.end()).size(), 40);
    }

    // Each run's own local day decides, whatever its offset: the first run is
    // on Monday 7 December at +14:00 (still the 6th in UTC), the second on
    // Sunday 6 December at -10:00 (the 7th in UTC); 13 December 23:30 at
    // +01:00 is in week 50, 14 December 00:30 in week 51.
    void the_database_sums_each_runs_local_days_data() { both_drivers(); }
    void the_database_sums_each_runs_local_days()
    {
        QFETCH(QString, kind);
        history::Database db(fresh(kind));
        auto at = [n = 0](int day, int hour, int minute, int offset_hours, long seconds, double metres) mutable {
            Run run = numbered_run(++n);
            run.started = QDateTime(QDate(2026, 12, day), QTime(hour, minute), Qt::OffsetFromUTC, offset_hours * 3600);
            run.climber = n % 2 ? QStringLiteral("ada") : QStringLiteral("bo");
            run.seconds_climbed = seconds;
            run.metres_climbed = metres;
            return run;
        };
        for (const Run& run : {at(7, 0, 30, 14, 100, 1.25), at(6, 23, 30, -10, 200, 2.5), at(13, 23, 30, 1, 400, 5),
                               at(14, 0, 30, 1, 800, 10), at(20, 23, 0, -10, 1600, 20), at(21, 9, 0, 1, 3200, 40)})
            QVERIFY(db.keep(run));
        const std::vector<history::Period> weeks =
            history::progress(db, {}, history::By::week, QDate(2026, 12, 7), QDate(2026, 12, 20));
        QCOMPARE(weeks.size(), std::size_t(2));
        QCOMPARE(weeks[0].name, QStringLiteral("2026-W50"));
        QCOMPARE(weeks[0].runs, 2);
        QCOMPARE(weeks[0].seconds_climbed, 500L);
        QCOMPARE(weeks[0].metres_climbed, 6.25);
        QCOMPARE(weeks[1].name, QStringLiteral("2026-W51"));
        QCOMPARE(weeks[1].runs, 2);
        QCOMPARE(weeks[1].seconds_climbed, 2400L);
        const std::vector<history::Period> adas =
            history::progress(db, QStringLiteral("ada"), history::By::month, QDate(2026, 11, 1), QDate(2026, 12, 31));
        QCOMPARE(adas.size(), std::size_t(2));
        QCOMPARE(adas[0].runs, 0);
        QCOMPARE(adas[1].name, QStringLiteral("2026-12"));
        QCOMPARE(adas[1].runs, 3);
        QCOMPARE(adas[1].seconds_climbed, 100L + 400 + 1600);
        QStringList days;
        db.each_run({{}, {}, QDate(2026, 12, 7), QDate(2026, 12, 20)},
                    [&days](const Run& run) { days.append(run.started.toString(QStringLiteral("dd HH:mm"))); });
        QCOMPARE(days, (QStringList{"20 23:00", "14 00:30", "13 23:30", "07 00:30"}));
    }

    // The whole file is read through once a day at most: damage a later
    // open meets while reading the tables is damage all the same, and the
    // file is moved aside and rebuilt from the folders.
    void damage_met_by_a_read_is_rebuilt()
    {
        QTemporaryDir xdg;
        qputenv("XDG_DATA_HOME", xdg.path().toLocal8Bit());
        const auto back_to_shared = qScopeGuard([this] { qputenv("XDG_DATA_HOME", data_.filePath("xdg").toLocal8Bit()); });
        old_run_folder(history::runs_folder(), "2026-12-13 23-30-00 arc", "program: arc.program\n");
        {
            history::History kept(history::chosen_location({}), [](const QString&) {});
            for (int n = 0; n < 300; ++n)
                kept.local().keep(numbered_run(n));
        }
        QFile file(history::local_history_path());
        QVERIFY(file.open(QIODevice::ReadWrite));
        const qint64 first_page = 4096;  // the schema's; every table's pages after it
        QVERIFY(file.size() > 4 * first_page);
        QVERIFY(file.seek(first_page));
        file.write(QByteArray(file.size() - first_page, '\xff'));
        file.close();
        QStringList said;
        history::History kept(history::chosen_location({}), [&said](const QString& line) { said.append(line); });
        QCOMPARE(kept.local().runs().size(), std::size_t(1));
        QCOMPARE(said.size(), 1);
        QVERIFY2(said[0].contains("damaged") && said[0].contains("moved aside to"), qPrintable(said[0]));
    }

    // The owner made the tables; a desk's role adds and reads runs, kept
    // under the name it logged in as, and can change or remove nothing; a
    // trainer's renames, and removes nothing either.
    void a_desks_role_may_only_add_and_read()
    {
        const history::Location made = fresh("postgresql");
        history::Database{made};
        const QString password = QString::fromLatin1(test_support::PgServer::password_of_superuser);
        server().create_role(QStringLiteral("east_desk"), password);
        server().create_role(QStringLiteral("mo_trainer"), password);
        server().create_role(QStringLiteral("hall_board"), password);
        {
            RawConnection owner(made);
            owner.exec(QStringLiteral("GRANT %1 TO east_desk").arg(QLatin1String(history::desk_role)));
            owner.exec(QStringLiteral("GRANT %1 TO mo_trainer").arg(QLatin1String(history::trainer_role)));
            owner.exec(QStringLiteral("GRANT %1 TO hall_board").arg(QLatin1String(history::board_role)));
        }
        Run run = numbered_run(70);  // says it was kept at wall-0
        run.samples = minute_of_samples();
        const history::Location desk = history::parse_location(server().url(made.database, QStringLiteral("east_desk")));
        {
            history::Database as_desk(desk);
            QVERIFY(as_desk.keep(run));
            QCOMPARE(as_desk.run(run.id)->desk, QStringLiteral("east_desk"));
            QCOMPARE(as_desk.run(run.id)->samples, run.samples);
        }
        auto refusal = [](const history::Location& as, const QString& statement) {
            const QString name = QUuid::createUuid().toString();
            QString error;
            {
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
                db.setHostName(as.host);
                db.setDatabaseName(as.database);
                db.setUserName(as.user);
                if (!db.open())
                    return db.lastError().text();
                QSqlQuery query(db);
                if (!query.exec(statement))
                    error = query.lastError().text();
            }
            QSqlDatabase::removeDatabase(name);
            return error;
        };
        for (const QString& statement :
             {QStringLiteral("DELETE FROM runs"), QStringLiteral("DELETE FROM run_steps"),
              QStringLiteral("UPDATE runs SET metres_climbed = 9999"), QStringLiteral("UPDATE runs SET climber = 'Eve'"),
              QStringLiteral("UPDATE run_steps SET speed = 1"), QStringLiteral("TRUNCATE runs CASCADE"),
              QStringLiteral("DROP TABLE run_steps"), QStringLiteral("ALTER TABLE runs DROP COLUMN desk"),
              QStringLiteral("DROP TRIGGER runs_desk ON runs"), QStringLiteral("INSERT INTO schema_version VALUES (99)"),
              QStringLiteral("DELETE FROM run_samples"), QStringLiteral("UPDATE run_samples SET samples = ''"),
              QStringLiteral("TRUNCATE run_samples"), QStringLiteral("DROP TABLE run_samples")}) {
            const QString why = refusal(desk, statement);
            QVERIFY2(why.contains("permission denied") || why.contains("must be owner"),
                     qPrintable(statement + ": " + why));
        }
        const history::Location trainer =
            history::parse_location(server().url(made.database, QStringLiteral("mo_trainer")));
        const QString deleted = refusal(trainer, QStringLiteral("DELETE FROM runs"));
        QVERIFY2(deleted.contains("permission denied"), qPrintable(deleted));
        QCOMPARE(refusal(trainer, QStringLiteral("UPDATE runs SET seconds_climbed = 1")).contains("permission denied"),
                 true);
        QCOMPARE(refusal(trainer, QStringLiteral("DELETE FROM run_samples")).contains("permission denied"), true);
        history::Database as_trainer(trainer);
        QCOMPARE(as_trainer.rename_climber(QStringLiteral("ada"), QStringLiteral("Ada")), 1);
        const std::optional<Run> back = history::Database(made).run(run.id);
        QCOMPARE(back->climber, QStringLiteral("Ada"));
        QCOMPARE(back->metres_climbed, run.metres_climbed);
        QCOMPARE(back->step_runs.size(), run.step_runs.size());
        QCOMPARE(as_trainer.run(run.id)->samples, run.samples);

        // The hall's board reads the runs and the live rows, and writes nothing.
        const history::Location board =
            history::parse_location(server().url(made.database, QStringLiteral("hall_board")));
        QCOMPARE(refusal(board, QStringLiteral("SELECT count(*) FROM runs")), QString());
        QCOMPARE(refusal(board, QStringLiteral("SELECT count(*) FROM live")), QString());
        QCOMPARE(refusal(desk, QStringLiteral("INSERT INTO live (climber, program, state, outcome, step, steps, "
                                              "step_label, step_left_s, program_left_s, program_s, target_speed, "
                                              "target_angle, distance_m) VALUES ('Ada', 'arc', 'running', '', 1, 3, "
                                              "'', 10, 30, 30, 8, 20, 0)")),
                 QString());
        for (const QString& statement :
             {QStringLiteral("SELECT count(*) FROM run_steps"), QStringLiteral("SELECT count(*) FROM run_samples"),
              QStringLiteral("UPDATE live SET climber = 'Eve'"),
              QStringLiteral("DELETE FROM live"), QStringLiteral("INSERT INTO runs (id) VALUES ('x')"),
              QStringLiteral("DROP TABLE live")}) {
            const QString why = refusal(board, statement);
            QVERIFY2(why.contains("permission denied") || why.contains("must be owner"),
                     qPrintable(statement + ": " + why));
        }
    }

    // A run and its samples are one write: a desk whose role may add runs
    // but not samples (a grant left out) leaves no run on the server either.
    void a_run_is_never_on_the_server_without_its_samples()
    {
        const history::Location made = fresh("postgresql");
        history::Database{made};
        server().create_role(QStringLiteral("west_desk"), QString::fromLatin1(test_support::PgServer::password_of_superuser));
        RawConnection owner(made);
        owner.exec(QStringLiteral("GRANT SELECT, INSERT ON runs, run_steps, schema_version TO west_desk"));
        Run run = numbered_run(71);
        run.samples = minute_of_samples();
        try {
            history::Database(history::parse_location(server().url(made.database, QStringLiteral("west_desk")))).keep(run);
            QFAIL("a run was kept without its samples");
        } catch (const history::HistoryError& refused) {
            QVERIFY2(QString::fromUtf8(refused.what()).contains("run_samples"), refused.what());
        }
        QCOMPARE(owner.count(QStringLiteral("SELECT count(*) FROM runs")), 0);
        QCOMPARE(owner.count(QStringLiteral("SELECT count(*) FROM run_steps")), 0);
    }

    // A history of the version before the samples, on either engine: every
    // run and step is still there, and runs kept since carry their samples.
    void a_version_3_history_is_migrated_with_every_run_data() { both_drivers(); }
    void a_version_3_history_is_migrated_with_every_run()
    {
        QFETCH(QString, kind);
        const history::Location where = fresh(kind);
        std::vector<Run> kept;
        {
            history::Database made(where);
            for (int n = 0; n < 3; ++n) {
                kept.push_back(numbered_run(n));
                QVERIFY(made.keep(kept.back()));
            }
        }
        {
            // Version 3 was version 4 without the samples' table.
            RawConnection raw(where);
            raw.exec(QStringLiteral("DROP TABLE run_samples"));
            raw.exec(QStringLiteral("DELETE FROM schema_version WHERE version = 4"));
            QCOMPARE(raw.count(QStringLiteral("SELECT max(version) FROM schema_version")), 3);
        }
        history::Database db(where);
        QCOMPARE(db.version(), 4);
        QCOMPARE(db.runs().size(), kept.size());
        for (const Run& run : kept) {
            const std::optional<Run> back = db.run(run.id);
            QVERIFY(back);
            QCOMPARE(back->step_runs.size(), run.step_runs.size());
            QVERIFY(back->samples.isEmpty());
        }
        Run sampled = numbered_run(9);
        sampled.samples = minute_of_samples();
        QVERIFY(db.keep(sampled));
        QCOMPARE(db.run(sampled.id)->samples, sampled.samples);
    }

    void cleanupTestCase() { server_.reset(); }
};

QTEST_GUILESS_MAIN(HistoryTest)
#include "history_test.moc"
