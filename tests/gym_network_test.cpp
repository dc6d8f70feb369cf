// A small gym on a real network: Linux network namespaces made by the test,
// one host for the PostgreSQL server (TLS, as nobody), two desks each with
// its simulator and data folder running tovrane-ctl program --keep, and the
// board, joined by a vde_switch, each through a wirefilter. Desk 1's link is
// cut in the middle of a run, the server is restarted during a run at each
// desk, and last every wire holds frames back, 300 ms +- 50 ms between any
// two hosts; the machines' timing is read from the simulators' logs and the
// board from its tiles' accessible values.

#include "gym/board_window.hpp"
#include "gym/desk_tile.hpp"
#include "gym/live_feed.hpp"
#include "history/database.hpp"
#include "history/live.hpp"
#include "support/ctl_process.hpp"
#include "support/net_hall.hpp"
#include "support/pg_server.hpp"
#include "support/tls_pg_server.hpp"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLabel>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>

using test_support::NetHall;

namespace {

const QString database = QStringLiteral("gym");
const char* const superuser = test_support::PgServer::superuser;

// A program: its text, each step changing both set-points (its first frame
// is the step's start), and its steps' lengths.
struct Plan {
    QByteArray text;
    QList<int> step_seconds;
};

// Three steps of 15 s: long enough for a cut of 30 s or a server's restart in the middle.
const Plan long_plan{"15 speed 8 angle 10 warm-up\n15 speed 12 angle 20 push\n15 speed 6 angle 5 down\n",
                     {15, 15, 15}};
// Four steps of 5 s, the shortest a program has.
const Plan short_plan{"5 speed 8 angle 10 warm-up\n5 speed 12 angle 20 push\n5 speed 6 angle 5 down\n"
                      "5 speed 9 angle 15 last\n",
                      {5, 5, 5, 5}};
// The same through a delayed network, its first step long enough for the
// desk's first connection: TCP, TLS and the password take six round trips.
const Plan delayed_plan{"10 speed 8 angle 10 warm-up\n5 speed 12 angle 20 push\n5 speed 6 angle 5 down\n"
                        "5 speed 9 angle 15 last\n",
                        {10, 5, 5, 5}};

// Between any two hosts of the gym, each way, as through a busy network.
constexpr int delay_ms = 300;
constexpr int jitter_ms = 50;
// How long a desk's step change may take to reach the board's tile through it.
// A desk's step change to the board: two round trips as a rule, four when
// it waits behind the desk's row before it and the board's read before it.
constexpr qint64 to_the_board_median_ms = 1500;
constexpr qint64 to_the_board_worst_ms = 3000;

// How far a step's first frame may come from its due time, and Stop from its press.
constexpr qint64 on_time_ms = 300;

// A frame as the simulator logged it.
struct Frame {
    qint64 ms;       // since the simulator started
    QTime clock;     // the wall clock, to the millisecond
    QString meaning; // "set speed 12", "stop", ...
};

QList<Frame> frames_of(const QString& log)
{
    static const QRegularExpression line(QStringLiteral(R"(^\s*(\d+) ms  (\d\d:\d\d:\d\d\.\d\d\d)  [0-9a-f ]+  (.+?)(  -> .*)?$)"),
                                         QRegularExpression::MultilineOption);
    QList<Frame> frames;
    for (const QRegularExpressionMatch& match : line.globalMatch(log))
        frames.append({match.captured(1).toLongLong(), QTime::fromString(match.captured(2), QStringLiteral("HH:mm:ss.zzz")),
                       match.captured(3)});
    return frames;
}

// Each step's first frame: the set-point nearest its due time, counted from
// the first set-point, for every step begun.
QList<Frame> step_starts(const QList<Frame>& frames, const QList<int>& step_seconds, int steps_begun)
{
    QList<Frame> set_points;
    for (const Frame& frame : frames)
        if (frame.meaning.startsWith(QLatin1String("set ")))
            set_points.append(frame);
    QList<Frame> starts;
    if (set_points.isEmpty())
        return starts;
    qint64 due = set_points.constFirst().ms;
    starts.append(set_points.constFirst());
    for (int k = 1; k < steps_begun; ++k) {
        due += step_seconds[k - 1] * 1000;
        starts.append(*std::min_element(set_points.begin(), set_points.end(), [due](const Frame& a, const Frame& b) {
            return std::abs(a.ms - due) < std::abs(b.ms - due);
        }));
    }
    return starts;
}

// How far each step's first frame came from its due time, for every step after the first one.
QList<qint64> step_offsets(const QList<Frame>& frames, const QList<int>& step_seconds, int steps_begun)
{
    const QList<Frame> starts = step_starts(frames, step_seconds, steps_begun);
    QList<qint64> offsets;
    qint64 due = starts.isEmpty() ? 0 : starts.constFirst().ms;
    for (int k = 1; k < starts.size(); ++k) {
        due += step_seconds[k - 1] * 1000;
        offsets.append(starts[k].ms - due);
    }
    return offsets;
}

// Every step after the first began on time.
bool on_time(const QList<qint64>& offsets, int steps_begun)
{
    return offsets.size() == steps_begun - 1
        && std::all_of(offsets.begin(), offsets.end(), [](qint64 ms) { return std::abs(ms) <= on_time_ms; });
}

QString listed(const QList<qint64>& offsets)
{
    QStringList words;
    for (qint64 ms : offsets)
        words << QString::number(ms);
    return words.join(QStringLiteral(" ms, ")) + QStringLiteral(" ms");
}

std::optional<Frame> stop_frame(const QList<Frame>& frames)
{
    for (const Frame& frame : frames)
        if (frame.meaning == QLatin1String("stop"))
            return frame;
    return std::nullopt;
}

// A desk's simulated machine, made as SimProcess makes it, but ended with the
// test's process however that ends: it is all that would keep a desk's host.
class DeskSim {
public:
    explicit DeskSim(const QString& link) : link_(link)
    {
        process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(TOVRANE_SIM_PATH), {QStringLiteral("--link"), link_});
        // The first line names the device, once the link is in place.
        if (!process_.waitForStarted(5000))
            throw std::runtime_error("tovrane-sim did not start: " + process_.errorString().toStdString());
        while (!process_.canReadLine() && process_.waitForReadyRead(5000)) {
        }
        const QString ready = QString::fromLocal8Bit(process_.readLine());
        if (!ready.contains(link_))
            throw std::runtime_error("tovrane-sim said: " + ready.toStdString());
    }
    ~DeskSim()
    {
        process_.terminate();
        if (!process_.waitForFinished(5000))
            process_.kill();
        process_.waitForFinished(5000);
    }
    DeskSim(const DeskSim&) = delete;
    DeskSim& operator=(const DeskSim&) = delete;

    QString port() const { return link_; }

    // What it has logged from `from` on, once `expected` is in that (or five seconds have passed).
    QString log(const QString& expected, qsizetype from = 0)
    {
        QDeadlineTimer deadline(5000);
        log_ += QString::fromLocal8Bit(process_.readAllStandardOutput());
        while (log_.indexOf(expected, from) < 0 && !deadline.hasExpired()
               && process_.waitForReadyRead(int(deadline.remainingTime())))
            log_ += QString::fromLocal8Bit(process_.readAllStandardOutput());
        return log_.mid(from);
    }

private:
    QString link_;
    QProcess process_;
    QString log_;
};

// A desk: its host, simulator, data folder with its password file, and its tovrane-ctl.
struct Desk {
    QString role;
    QString host;
    QTemporaryDir folder;
    std::unique_ptr<DeskSim> sim;
    QProcess ctl;

    QString path(const QString& name) const { return folder.filePath(name); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), folder.path());
        env.insert(QStringLiteral("PGPASSFILE"), path(QStringLiteral("pgpass")));
        env.remove(QStringLiteral("PGPASSWORD"));
        env.remove(QStringLiteral("TOVRANE_HISTORY"));
        return env;
    }
};

// When each text first showed on one of the board's values, looked at every
// 10 ms while the test waits in the event loop.
class FirstShown : public QObject {
public:
    explicit FirstShown(std::function<QString()> read) : read_(std::move(read))
    {
        connect(&look_, &QTimer::timeout, this, [this] {
            const QString text = read_();
            if (!shown_.contains(text))
                shown_.insert(text, QTime::currentTime());
        });
        look_.start(10);
    }

    // When a text beginning with `start` first showed.
    std::optional<QTime> when(const QString& start) const
    {
        for (auto shown = shown_.cbegin(); shown != shown_.cend(); ++shown)
            if (shown.key().startsWith(start))
                return shown.value();
        return std::nullopt;
    }

private:
    std::function<QString()> read_;
    QTimer look_;
    QHash<QString, QTime> shown_;
};

void write_file(const QString& path, const QByteArray& text, QFile::Permissions permissions)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) < 0 || !file.setPermissions(permissions))
        throw std::runtime_error(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()).toStdString());
}

}  // namespace

class GymNetworkTest : public QObject {
    Q_OBJECT

    std::unique_ptr<NetHall> hall_;
    std::unique_ptr<test_support::PgServer> cluster_;
    std::unique_ptr<test_support::TlsPgServer> server_;
    std::unique_ptr<gym::BoardWindow> board_;
    QTemporaryDir board_folder_;
    Desk desks_[2];
    QString server_address_;

    QString url(const QString& role, const QString& authority) const
    {
        return QStringLiteral("postgresql://%1@%2/%3?sslmode=verify-full&sslrootcert=%4&connect_timeout=5")
            .arg(role, server_address_, database, authority);
    }

    // The test's own word with the server, on its Unix socket.
    QString as_superuser(const QString& statement, QVariant* first = nullptr)
    {
        QString error;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("superuser"));
            db.setHostName(cluster_->socket_folder());
            db.setDatabaseName(database);
            db.setUserName(QLatin1String(superuser));
            db.setPassword(QLatin1String(test_support::PgServer::password_of_superuser));
            if (!db.open())
                error = db.lastError().text();
            QSqlQuery query(db);
            if (error.isEmpty() && !query.exec(statement))
                error = query.lastError().text();
            else if (error.isEmpty() && first && query.next())
                *first = query.value(0);
        }
        QSqlDatabase::removeDatabase(QStringLiteral("superuser"));
        return error;
    }

    QString value(const QString& desk, const QString& description) const
    {
        for (const gym::DeskTile* tile : board_->findChildren<gym::DeskTile*>())
            if (tile->accessibleName() == QStringLiteral("Wall ") + desk) {
                for (const QLabel* label : tile->findChildren<QLabel*>())
                    if (label->accessibleDescription() == description)
                        return label->text();
                return QStringLiteral("(no %1)").arg(description);
            }
        return QStringLiteral("(no tile)");
    }

    void start_run(Desk& desk, const QString& climber, const Plan& plan = long_plan)
    {
        const QString program = desk.path(QStringLiteral("hill.program"));
        write_file(program, plan.text, QFile::ReadOwner | QFile::WriteOwner);
        desk.ctl.setProcessEnvironment(desk.environment());
        // A test that dies leaves no run going: the desk is told as at Ctrl+C.
        desk.ctl.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        NetHall::Inside inside(*hall_, desk.host);
        start_ctl(desk.ctl, on_port(desk.sim->port(),
                                    {"program", "--interval", "2", "--keep", "--climber", climber, "--desk", desk.role,
                                     "--history", url(desk.role, server_->authority()), program}));
    }

    // tovrane-history run on a desk, as its technician would.
    Ran history_on(Desk& desk, const QString& authority, const QStringList& command, const QString& sslmode = {})
    {
        QString location = url(desk.role, authority);
        if (!sslmode.isEmpty())
            location.replace(QStringLiteral("sslmode=verify-full"), QStringLiteral("sslmode=") + sslmode);
        QProcess history;
        history.setProcessEnvironment(desk.environment());
        NetHall::Inside inside(*hall_, desk.host);
        history.start(QStringLiteral(TOVRANE_HISTORY_PATH), QStringList{"--history", location} + command);
        if (!history.waitForStarted(5000))
            return {-1, {}, QStringLiteral("tovrane-history did not start: ") + history.errorString()};
        return finish(history, 60'000);
    }

    // Each step began on time and the program's own Stop came when it was due.
    void check_a_finished_run(const QList<Frame>& frames, const Plan& plan = long_plan)
    {
        const QList<int>& step_seconds = plan.step_seconds;
        const int steps_begun = int(step_seconds.size());
        const QList<qint64> steps = step_offsets(frames, step_seconds, steps_begun);
        qint64 first_set_point = -1;
        for (const Frame& frame : frames)
            if (first_set_point < 0 && frame.meaning.startsWith(QLatin1String("set ")))
                first_set_point = frame.ms;
        const std::optional<Frame> end = stop_frame(frames);
        QVERIFY(end);
        const qint64 end_late_ms =
            end->ms - first_set_point - 1000 * std::accumulate(step_seconds.begin(), step_seconds.end(), 0);
        qInfo("steps after the first began %s from their due times, the end's Stop %lld ms",
              qPrintable(listed(steps)), end_late_ms);
        QVERIFY2(on_time(steps, steps_begun), qPrintable(listed(steps)));
        QVERIFY2(std::abs(end_late_ms) <= on_time_ms, qPrintable(QString::number(end_late_ms)));
    }

    int runs_of(const QString& climber)
    {
        QVariant runs;
        const QString error =
            as_superuser(QStringLiteral("SELECT count(*) FROM runs WHERE climber = '%1'").arg(climber), &runs);
        return error.isEmpty() ? runs.toInt() : -1;
    }

    void cut_link(const QString& host)
    {
        hall_->run(host, {"nft", "add", "table", "inet", "cut"});
        for (const QString& hook : {QStringLiteral("input"), QStringLiteral("output")})
            hall_->run(host, {"nft", "add", "chain", "inet", "cut", hook,
                              QStringLiteral("{ type filter hook %1 priority 0 ; policy drop ; }").arg(hook)});
    }

    void mend_link(const QString& host) { hall_->run(host, {"nft", "delete", "table", "inet", "cut"}); }

private slots:
    void initTestCase()
    {
        const QString why = NetHall::why_namespaces_cannot_be_made();
        if (!why.isEmpty())
            QSKIP(qPrintable(QStringLiteral("no gym on a network here: ") + why));
        hall_ = std::make_unique<NetHall>();
        server_address_ = hall_->add_host(QStringLiteral("server"), 1);
        const QStringList roles{QStringLiteral("wall_a"), QStringLiteral("wall_b")};
        for (int d = 0; d < 2; ++d) {
            desks_[d].role = roles[d];
            desks_[d].host = QStringLiteral("desk%1").arg(d + 1);
            hall_->add_host(desks_[d].host, d + 2);
        }
        hall_->add_host(QStringLiteral("board"), 4);

        cluster_ = std::make_unique<test_support::PgServer>();
        cluster_->create_database(database);
        {
            history::Location owner = history::parse_location(cluster_->url(database));
            qputenv("PGPASSWORD", test_support::PgServer::password_of_superuser);
            history::Database runs(owner);
            QSqlDatabase setup = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("setup"));
            setup.setHostName(cluster_->socket_folder());
            setup.setDatabaseName(database);
            setup.setUserName(QLatin1String(superuser));
            QVERIFY2(setup.open(), qPrintable(setup.lastError().text()));
            history::prepare_live_table(setup);
            setup.close();
            qunsetenv("PGPASSWORD");
        }
        QSqlDatabase::removeDatabase(QStringLiteral("setup"));
        QByteArray board_passwords;
        for (const QString& role : roles + QStringList{QStringLiteral("board")}) {
            const QString password = role + QStringLiteral("-secret-9");
            cluster_->create_role(role, password);
            const QByteArray line = QStringLiteral("%1:5432:%2:%3:%4\n")
                                        .arg(server_address_, database, role, password).toUtf8();
            for (Desk& desk : desks_)
                if (desk.role == role)
                    write_file(desk.path(QStringLiteral("pgpass")), line, QFile::ReadOwner | QFile::WriteOwner);
            if (role == QLatin1String("board"))
                board_passwords = line;
        }
        for (const QString& grant : {QStringLiteral("GRANT SELECT, INSERT, UPDATE ON live TO wall_a, wall_b"),
                                     QStringLiteral("GRANT SELECT, INSERT ON runs, run_steps, run_samples, schema_version "
                                                    "TO wall_a, wall_b"),
                                     QStringLiteral("GRANT SELECT ON runs, live TO board")})
            QCOMPARE(as_superuser(grant), QString());
        server_ = std::make_unique<test_support::TlsPgServer>(*cluster_, *hall_, QStringLiteral("server"),
                                                              server_address_);
        for (Desk& desk : desks_) {
            NetHall::Inside inside(*hall_, desk.host);
            desk.sim = std::make_unique<DeskSim>(desk.path(QStringLiteral("tovrane-sim")));
        }
        // The board's thread is made inside the board's host and stays there.
        const QString board_passfile = board_folder_.filePath(QStringLiteral("pgpass"));
        write_file(board_passfile, board_passwords, QFile::ReadOwner | QFile::WriteOwner);
        qputenv("PGPASSFILE", QFile::encodeName(board_passfile));
        NetHall::Inside inside(*hall_, QStringLiteral("board"));
        board_ = std::make_unique<gym::BoardWindow>(
            history::parse_location(url(QStringLiteral("board"), server_->authority())));
        board_->resize(1280, 720);
        board_->show();
    }

    void cleanupTestCase()
    {
        board_.reset();
        for (Desk& desk : desks_) {
            if (desk.ctl.state() != QProcess::NotRunning)
                finish(desk.ctl, 30'000);
            desk.sim.reset();
        }
        server_.reset();
        cluster_.reset();
        hall_.reset();
    }

    void a_desk_reaches_the_server_only_through_its_authority_data()
    {
        QTest::addColumn<bool>("right_authority");
        QTest::addColumn<QString>("sslmode");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("said");
        QTest::newRow("the gym's authority") << true << "" << 0 << "";
        QTest::newRow("another authority") << false << "" << 1 << "certificate verify failed";
        QTest::newRow("without TLS") << true << "disable" << 1 << "no encryption";
    }
    void a_desk_reaches_the_server_only_through_its_authority()
    {
        QFETCH(bool, right_authority);
        QFETCH(QString, sslmode);
        QFETCH(int, exit_code);
        QFETCH(QString, said);
        const Ran ran = history_on(desks_[0], right_authority ? server_->authority() : server_->other_authority(),
                                   {"list"}, sslmode);
        QVERIFY2(ran.exit_code == exit_code && ran.err.contains(said),
                 qPrintable(QStringLiteral("exit %1: %2").arg(ran.exit_code).arg(ran.err)));
    }

    void a_cut_link_holds_up_neither_the_machine_nor_the_other_desk()
    {
        Desk& cut = desks_[0];
        Desk& other = desks_[1];
        start_run(cut, QStringLiteral("Mira"));
        start_run(other, QStringLiteral("Jonas"));
        QTRY_VERIFY_WITH_TIMEOUT(value(cut.role, "Step").startsWith(QLatin1String("step 1 of 3"))
                                     && value(other.role, "Step").startsWith(QLatin1String("step 1 of 3")),
                                 15'000);

        cut_link(cut.host);
        QElapsedTimer cut_for;
        cut_for.start();
        QTRY_VERIFY_WITH_TIMEOUT(value(cut.role, "State").startsWith(QLatin1String("no news since")), 30'000);
        const qint64 no_news_after_ms = cut_for.elapsed();
        qInfo("desk 1 shown as 'no news since' %lld ms after its link was cut", no_news_after_ms);
        // The board marks a row once it is older than news_ages_after_ms, at its next read.
        QVERIFY2(no_news_after_ms <= 15'000,
                 qPrintable(QString::number(no_news_after_ms)));
        QCOMPARE(value(other.role, "State"), QStringLiteral("running"));
        QTRY_VERIFY_WITH_TIMEOUT(value(other.role, "Step").startsWith(QLatin1String("step 2 of 3")), 10'000);
        QVERIFY(QTest::qWaitFor([&] { return cut_for.elapsed() >= 30'000; }, 31'000));
        QCOMPARE(value(other.role, "State"), QStringLiteral("running"));
        mend_link(cut.host);

        // Ctrl+C at desk 2, its Stop, once its last step shows on the board.
        QTRY_VERIFY_WITH_TIMEOUT(value(other.role, "Step").startsWith(QLatin1String("step 3 of 3")), 15'000);
        const QTime pressed = QTime::currentTime();
        ::kill(pid_t(other.ctl.processId()), SIGINT);
        const Ran stopped = finish(other.ctl, 30'000);
        const Ran finished = finish(cut.ctl, 60'000);
        QVERIFY2(finished.exit_code == 0, qPrintable(finished.err));
        QVERIFY2(stopped.exit_code != -1, qPrintable(stopped.err));

        check_a_finished_run(frames_of(cut.sim->log(QStringLiteral("stop"))));
        if (QTest::currentTestFailed())
            return;
        const QList<Frame> other_frames = frames_of(other.sim->log(QStringLiteral("stop")));
        const QList<qint64> other_steps = step_offsets(other_frames, long_plan.step_seconds, 3);
        qInfo("at desk 2, steps 2 and 3 began %s from their due times", qPrintable(listed(other_steps)));
        QVERIFY2(on_time(other_steps, 3), qPrintable(listed(other_steps)));
        const std::optional<Frame> stop = stop_frame(other_frames);
        QVERIFY(stop);
        const qint64 stop_after_press_ms = pressed.msecsTo(stop->clock);
        qInfo("desk 2's Stop %lld ms after its press", stop_after_press_ms);
        QVERIFY2(stop_after_press_ms >= 0 && stop_after_press_ms <= on_time_ms,
                 qPrintable(QString::number(stop_after_press_ms)));

        // What the cut kept back goes out with the next sync; each run is on the server once.
        for (Desk& desk : desks_) {
            const Ran synced = history_on(desk, server_->authority(), {"sync"});
            QVERIFY2(synced.exit_code == 0, qPrintable(synced.err));
        }
        QCOMPARE(runs_of(QStringLiteral("Mira")), 1);
        QCOMPARE(runs_of(QStringLiteral("Jonas")), 1);
        QTRY_COMPARE_WITH_TIMEOUT(value(cut.role, "State"), QStringLiteral("ended: finished"), 20'000);
    }

    void a_server_restarted_during_two_runs_loses_neither()
    {
        const QStringList climbers{QStringLiteral("Ada"), QStringLiteral("Ben")};
        qsizetype logged_before[2];
        for (int d = 0; d < 2; ++d) {
            logged_before[d] = desks_[d].sim->log({}).size();
            start_run(desks_[d], climbers[d]);
        }
        QTRY_VERIFY_WITH_TIMEOUT(value(desks_[0].role, "Climber") == climbers[0]
                                     && value(desks_[1].role, "Climber") == climbers[1],
                                 15'000);
        server_->stop();
        const QLabel* lost = board_->findChild<QLabel*>(QStringLiteral("server"));
        QVERIFY(lost);
        QTRY_VERIFY_WITH_TIMEOUT(lost->isVisible(), 15'000);
        server_->start();
        QTRY_VERIFY_WITH_TIMEOUT(lost->isHidden(), 15'000);
        QTRY_VERIFY_WITH_TIMEOUT(value(desks_[0].role, "Step").startsWith(QLatin1String("step 2 of 3"))
                                     && value(desks_[1].role, "Step").startsWith(QLatin1String("step 2 of 3")),
                                 30'000);
        // Both waited for before anything runs the event loop, which would reap the other unseen.
        const Ran ran[2] = {finish(desks_[0].ctl, 60'000), finish(desks_[1].ctl, 60'000)};
        for (int d = 0; d < 2; ++d) {
            QVERIFY2(ran[d].exit_code == 0, qPrintable(ran[d].err));
            check_a_finished_run(frames_of(desks_[d].sim->log(QStringLiteral("stop"), logged_before[d])));
            if (QTest::currentTestFailed())
                return;
            const Ran synced = history_on(desks_[d], server_->authority(), {"sync"});
            QVERIFY2(synced.exit_code == 0, qPrintable(synced.err));
            QCOMPARE(runs_of(climbers[d]), 1);
            QTRY_COMPARE_WITH_TIMEOUT(value(desks_[d].role, "State"), QStringLiteral("ended: finished"), 10'000);
        }
    }

    // A TCP connection opened from a desk to the server: one round trip, and a shell's start.
    qint64 round_trip_ms(const Desk& desk)
    {
        QElapsedTimer timer;
        timer.start();
        hall_->run(desk.host, {"bash", "-c", QStringLiteral("exec 3<>/dev/tcp/%1/5432").arg(server_address_)});
        return timer.elapsed();
    }

    void a_delayed_link_holds_up_neither_the_machines_nor_the_board()
    {
        hall_->delay_every_link(delay_ms, jitter_ms);
        const auto lifted = qScopeGuard([this] { hall_->delay_every_link(0, 0); });
        const qint64 round_trip = round_trip_ms(desks_[0]);
        qInfo("a round trip from desk 1 to the server: %lld ms", round_trip);
        QVERIFY2(round_trip >= 2 * (delay_ms - jitter_ms), qPrintable(QString::number(round_trip)));
        const QStringList climbers{QStringLiteral("Lea"), QStringLiteral("Tom")};
        const int steps = int(delayed_plan.step_seconds.size());
        qsizetype logged_before[2];
        std::unique_ptr<FirstShown> shown[2];
        for (int d = 0; d < 2; ++d) {
            logged_before[d] = desks_[d].sim->log({}).size();
            shown[d] = std::make_unique<FirstShown>([this, role = desks_[d].role] { return value(role, "Step"); });
            start_run(desks_[d], climbers[d], delayed_plan);
        }
        // Ctrl+C at desk 2 as its last step begins at the machine; desk 1 runs to its end.
        QTRY_VERIFY_WITH_TIMEOUT(desks_[1].sim->log({}, logged_before[1]).contains(QLatin1String("set speed 9")),
                                 30'000);
        const QTime pressed = QTime::currentTime();
        ::kill(pid_t(desks_[1].ctl.processId()), SIGINT);
        // Waited for in the event loop, where the board's tiles are looked at.
        QTRY_VERIFY_WITH_TIMEOUT(desks_[0].ctl.state() == QProcess::NotRunning
                                     && desks_[1].ctl.state() == QProcess::NotRunning,
                                 60'000);
        const Ran ran[2] = {finish(desks_[0].ctl), finish(desks_[1].ctl)};
        QVERIFY2(ran[0].exit_code == 0, qPrintable(ran[0].err));
        QVERIFY2(ran[1].exit_code != -1, qPrintable(ran[1].err));

        QList<Frame> frames[2];
        for (int d = 0; d < 2; ++d)
            frames[d] = frames_of(desks_[d].sim->log(QStringLiteral("stop"), logged_before[d]));
        check_a_finished_run(frames[0], delayed_plan);
        if (QTest::currentTestFailed())
            return;
        const QList<qint64> stopped_steps = step_offsets(frames[1], delayed_plan.step_seconds, steps);
        qInfo("at desk 2, steps after the first began %s from their due times", qPrintable(listed(stopped_steps)));
        QVERIFY2(on_time(stopped_steps, steps), qPrintable(listed(stopped_steps)));
        const std::optional<Frame> stop = stop_frame(frames[1]);
        QVERIFY(stop);
        const qint64 stop_after_press_ms = pressed.msecsTo(stop->clock);
        qInfo("desk 2's Stop %lld ms after its press", stop_after_press_ms);
        QVERIFY2(stop_after_press_ms >= 0 && stop_after_press_ms <= on_time_ms,
                 qPrintable(QString::number(stop_after_press_ms)));

        // At 600 ms a round trip, a run's write needs longer than the 5 s a
        // desk gives the server to answer: the run is kept at the desk, and
        // sent by the next sync once the link is quick again.
        hall_->delay_every_link(0, 0);
        for (int d = 0; d < 2; ++d) {
            const Ran synced = history_on(desks_[d], server_->authority(), {"sync"});
            QVERIFY2(synced.exit_code == 0, qPrintable(synced.err));
            QCOMPARE(runs_of(climbers[d]), 1);
        }

        // Each step change, from its first frame at the machine to its tile on
        // the board, once the desk's first row is on the board: its first
        // connection takes seconds through this delay.
        QList<qint64> every_change;
        for (int d = 0; d < 2; ++d) {
            const QList<Frame> starts = step_starts(frames[d], delayed_plan.step_seconds, steps);
            const std::optional<QTime> on_board = shown[d]->when(QStringLiteral("step 1 of %1").arg(steps));
            QVERIFY2(on_board, "the desk's run never reached the board");
            QList<qint64> to_board;
            for (int k = 1; k < starts.size(); ++k) {
                if (starts[k].clock < *on_board)
                    continue;
                const std::optional<QTime> seen = shown[d]->when(QStringLiteral("step %1 of %2").arg(k + 1).arg(steps));
                to_board.append(seen ? starts[k].clock.msecsTo(*seen) : -1);
            }
            qInfo("desk %d's step changes reached the board after %s (its first row %s after its first frame)", d + 1,
                  qPrintable(listed(to_board)), qPrintable(QString::number(starts[0].clock.msecsTo(*on_board))));
            QVERIFY2(to_board.size() >= steps - 2 && std::all_of(to_board.begin(), to_board.end(), [](qint64 ms) {
                         return ms >= 0 && ms <= to_the_board_worst_ms;
                     }),
                     qPrintable(listed(to_board)));
            every_change.append(to_board);
        }
        std::sort(every_change.begin(), every_change.end());
        QVERIFY2(every_change.at(every_change.size() / 2) <= to_the_board_median_ms, qPrintable(listed(every_change)));
    }
};

QTEST_MAIN(GymNetworkTest)
#include "gym_network_test.moc"
