// A desk's disk full at a run's end, on a real small file system the test
// mounts, beside a real PostgreSQL server: the local history cannot write
// the run, says so, and the run still reaches the server, from the window's
// writer and from tovrane-ctl program --keep; a run that neither history can
// take is said loudly, and sent once the server is back.

#include "history/database.hpp"
#include "history/run_folder.hpp"
#include "history/writer.hpp"
#include "support/ctl_process.hpp"
#include "support/pg_server.hpp"
#include "support/sim_process.hpp"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// A tmpfs of a few megabytes on a folder of the test's own. The test runs in
// a mount namespace of its own (made in initTestCase), so that the mount
// ends with the test's process however it ends.
class SmallDisk {
public:
    SmallDisk()
    {
        if (!folder_.isValid()
            || ::mount("tovrane-full-disk", QFile::encodeName(folder_.path()).constData(), "tmpfs", 0, "size=8m") != 0)
            throw std::runtime_error(std::string("cannot mount a tmpfs: ") + std::strerror(errno));
    }
    ~SmallDisk() { ::umount2(QFile::encodeName(folder_.path()).constData(), MNT_DETACH); }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    QString path() const { return folder_.path(); }

    void fill();  // a file that takes every block left
    void make_room();

private:
    QString filler() const { return folder_.filePath("filler"); }
    QTemporaryDir folder_;
};

void SmallDisk::fill()
{
    const int fd = ::open(QFile::encodeName(filler()).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    QVERIFY2(fd >= 0, std::strerror(errno));
    static const char block[65536] = {};
    while (::write(fd, block, sizeof block) > 0) {
    }
    const int why = errno;
    ::close(fd);
    QCOMPARE(why, ENOSPC);
}

void SmallDisk::make_room()
{
    QVERIFY(QFile::remove(filler()));
}

// A run ended, its folder with its summary on the disk.
history::Run a_run_in(const QString& runs)
{
    history::Run run;
    run.id = QUuid::createUuid();
    run.started = QDateTime(QDate(2026, 12, 18), QTime(7, 0), Qt::OffsetFromUTC, 3600);
    run.ended = run.started.addSecs(300);
    run.climber = QStringLiteral("Ada");
    run.program = QStringLiteral("arc.program");
    run.desk = QStringLiteral("wall 1");
    run.seconds_climbed = 280;
    run.metres_climbed = 22.4;
    run.steps_done = run.steps = 2;
    run.outcome = QStringLiteral("finished");
    run.stop_answered = true;
    run.folder = QDir(runs).filePath(QStringLiteral("2026-12-18 07-00-00 arc"));
    if (!QDir().mkpath(run.folder) || !history::keep_summary(run.folder, run).isEmpty())
        throw std::runtime_error("cannot make the run's folder");
    return run;
}

bool on_the_server(const history::Location& shared, const QUuid& id)
{
    return history::Database(shared).run(id).has_value();
}

QStringList lines_of(const QList<QList<QVariant>>& spy, int argument)
{
    QStringList lines;
    for (const QList<QVariant>& signal : spy)
        lines.append(signal.at(argument).toString());
    return lines;
}

}  // namespace

class FullDiskTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

    // The writer of a window whose history sits on `disk`, synced once with the server.
    struct Desk {
        explicit Desk(const history::Location& shared)
            : writer(shared), synced(&writer, &history::Writer::synced), not_kept(&writer, &history::Writer::not_kept),
              said(&writer, &history::Writer::said), cleared(&writer, &history::Writer::cleared)
        {
        }
        history::Writer writer;
        QSignalSpy synced, not_kept, said, cleared;
    };

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("mounting a small file system to fill needs root");
        if (::unshare(CLONE_NEWNS) != 0)
            QSKIP(qPrintable(QStringLiteral("no mount namespace of the test's own: %1").arg(std::strerror(errno))));
        // The test's mounts stay in its own namespace, and end with it.
        QVERIFY2(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, std::strerror(errno));
        QVERIFY(dir_.isValid());
        qputenv("PGPASSWORD", test_support::PgServer::password_of_superuser);
        qunsetenv("TOVRANE_HISTORY");
    }

    // The disk fills while the window is open: the run is not kept here, which
    // is said, and the server has it at once.
    void a_run_the_disk_cannot_take_is_sent_to_the_server()
    {
        test_support::PgServer server;
        server.create_database("gym");
        const history::Location shared = history::parse_location(server.url("gym"));
        SmallDisk disk;
        qputenv("XDG_DATA_HOME", disk.path().toLocal8Bit());
        Desk desk(shared);
        QTRY_COMPARE_WITH_TIMEOUT(desk.synced.size(), 1, 30'000);
        const history::Run run = a_run_in(disk.path() + "/tovrane-workout/runs");
        disk.fill();
        desk.writer.keep(run);
        QTRY_COMPARE_WITH_TIMEOUT(desk.synced.size(), 2, 30'000);
        QCOMPARE(desk.not_kept.size(), 1);
        const QString why = desk.not_kept.front().at(1).toString();
        QVERIFY2(why.startsWith("cannot write the history sqlite:") && why.contains("disk is full")
                     && why.endsWith("the run is sent to the server without it"),
                 qPrintable(why));
        QVERIFY(on_the_server(shared, run.id));
        QVERIFY2(lines_of(desk.said, 0).filter("NOT KEPT").isEmpty(), qPrintable(lines_of(desk.said, 0).join('\n')));
    }

    // The disk full and the server down: the run is said to be only in its
    // folder, and sent once the server is back, the line taken back.
    void a_run_in_no_history_is_said_loudly_and_sent_when_the_server_is_back()
    {
        test_support::PgServer server;
        server.create_database("gym");
        const history::Location shared = history::parse_location(server.url("gym"));
        SmallDisk disk;
        qputenv("XDG_DATA_HOME", disk.path().toLocal8Bit());
        Desk desk(shared);
        QTRY_COMPARE_WITH_TIMEOUT(desk.synced.size(), 1, 30'000);
        const history::Run run = a_run_in(disk.path() + "/tovrane-workout/runs");
        disk.fill();
        server.stop();
        desk.writer.keep(run);
        QTRY_VERIFY_WITH_TIMEOUT(!lines_of(desk.said, 0).filter("NOT KEPT").isEmpty(), 30'000);
        const QStringList loud = lines_of(desk.said, 0).filter("NOT KEPT");
        QCOMPARE(loud.size(), 1);
        QVERIFY2(loud.front().contains("only in its folder " + run.folder) && loud.front().contains("cannot be reached"),
                 qPrintable(loud.front()));
        server.start();
        desk.writer.sync();
        QTRY_VERIFY_WITH_TIMEOUT(lines_of(desk.cleared, 0).contains(loud.front()), 30'000);
        QVERIFY(on_the_server(shared, run.id));
        QCOMPARE(lines_of(desk.said, 0).filter("NOT KEPT").size(), 1);  // said once, not at every sync
    }

    // tovrane-ctl program --keep, the disk filled during the run: neither
    // the summary nor the history here can be written, and the run is on the
    // server when ctl ends.
    void ctl_sends_a_run_the_full_disk_cannot_take()
    {
        test_support::PgServer server;
        server.create_database("gym");
        const QString url = server.url("gym");
        SmallDisk disk;
        const QString program = dir_.filePath("short.program");
        write_file(program, "5 speed 10 angle 10 warm-up\n5 speed 12 angle 20 push\n");
        SimProcess sim;
        QProcess run;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", disk.path());
        run.setProcessEnvironment(env);
        start_ctl(run, on_port(sim.port(), {"program", "--interval", "0", "--keep", "--climber", "Ada", "--history", url,
                                            program}));
        QByteArray out;
        QVERIFY2(QTest::qWaitFor([&] { return (out += run.readAllStandardOutput()).contains("step 1 of 2"); }, 10000),
                 run.readAllStandardError().constData());
        disk.fill();
        const Ran ran = finish(run);
        QCOMPARE(ran.exit_code, 0);
        const QStringList said = ran.err.split('\n', Qt::SkipEmptyParts);
        QVERIFY2(!said.filter(QRegularExpression("^program: history: cannot (open|write) the history sqlite:.*"
                                                 "the run is sent to the server without it$"))
                      .isEmpty(),
                 qPrintable(ran.err));
        QVERIFY2(!said.filter("program: summary: cannot write").isEmpty(), qPrintable(ran.err));
        QVERIFY2(said.filter("NOT KEPT").isEmpty(), qPrintable(ran.err));
        disk.make_room();
        QProcess listing;
        listing.setProcessEnvironment(env);
        listing.start(TOVRANE_HISTORY_PATH, {"--history", url, "list", "--csv"});
        QVERIFY(listing.waitForFinished(30000));
        QCOMPARE(listing.exitCode(), 0);
        const QStringList listed = QString::fromUtf8(listing.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(listed.size(), 2);  // the header and the run
        const QStringList row = listed[1].split(',');
        QCOMPARE(row.value(2), QString("Ada"));
        QCOMPARE(row.value(9), QString("finished"));
        QCOMPARE(row.value(7) + " of " + row.value(8), QString("2 of 2"));
    }
};

QTEST_GUILESS_MAIN(FullDiskTest)
#include "full_disk_test.moc"
