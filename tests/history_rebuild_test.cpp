// A damaged history rebuilt from thousands of run folders by
// tovrane-history, killed in the middle: the runs read before the kill are
// in the file, which is whole, and the next start reads the rest.

#include "history/history.hpp"
#include "history/location.hpp"
#include "history/run_folder.hpp"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr int folders = 3000;

const QByteArray program_text = "300 speed 8 angle 10 warm-up\n200 speed 10 angle 20 arc\n100 speed 6 rest\n";

void write(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size(), qPrintable(path));
}

// Folder `n` as a desk leaves a run: its program, its journal and its summary.
void make_run_folder(const QDir& runs, int n)
{
    history::Run run;
    run.id = QUuid::createUuid();
    run.started = QDateTime(QDate(2025, 1, 1), QTime(8, 0), Qt::OffsetFromUTC, 3600).addSecs(n * 3600LL);
    run.ended = run.started.addSecs(600);
    run.climber = QStringLiteral("climber %1").arg(n % 14);
    run.program = QStringLiteral("arc.program");
    run.seconds_climbed = 600;
    run.metres_climbed = 60;
    run.steps_done = run.steps = 3;
    run.outcome = QStringLiteral("finished");
    run.stop_answered = true;
    const QString name = run.started.toString(QStringLiteral("yyyy-MM-dd HH-mm-ss")) + QStringLiteral(" arc");
    run.folder = runs.filePath(name);
    QVERIFY(runs.mkpath(name));
    write(run.folder + "/arc.program", program_text);
    const QString utc = run.started.toUTC().toString(Qt::ISODateWithMs);
    write(run.folder + "/journal.csv", "time,source,action,sent,received,result\n" + utc.toUtf8()
                                           + ",tovrane-workout,step 1 warm-up,,,ok\n");
    write(run.folder + "/summary.txt", history::summary_text(run).toUtf8());
}

// The runs in the file at `path` now, read as a second process would; 0
// before the file is made again.
int runs_in(const QString& path)
{
    int count = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("look"));
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("SELECT count(*) FROM runs")) && query.next())
                count = query.value(0).toInt();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("look"));
    return count;
}

}  // namespace

class HistoryRebuildTest : public QObject {
    Q_OBJECT

private slots:
    void a_rebuild_killed_in_the_middle_is_completed_by_the_next_start()
    {
        QTemporaryDir data;
        qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
        qunsetenv("TOVRANE_HISTORY");
        const QDir runs(history::runs_folder());
        for (int n = 0; n < folders; ++n)
            make_run_folder(runs, n);
        const QString path = history::local_history_path();
        write(path, QByteArray(64 * 1024, 'x'));

        QProcess rebuilding;
        rebuilding.setStandardOutputFile(QProcess::nullDevice());
        rebuilding.start(TOVRANE_HISTORY_PATH, {"list", "--csv"});
        QVERIFY(rebuilding.waitForStarted());
        QVERIFY2(QTest::qWaitFor([&] { return runs_in(path) > 0 || rebuilding.state() == QProcess::NotRunning; }, 60000),
                 "no run was ever committed");
        rebuilding.kill();
        rebuilding.waitForFinished();
        const int at_the_kill = runs_in(path);
        QVERIFY2(at_the_kill > 0 && at_the_kill < folders,
                 qPrintable(QStringLiteral("%1 of %2 runs in the file at the kill: not in the middle of the rebuild")
                                .arg(at_the_kill)
                                .arg(folders)));

        QStringList said;
        history::History next(history::parse_location("sqlite:" + path), [&said](const QString& line) { said.append(line); });
        QCOMPARE(said, QStringList());  // the file is whole: no second rebuild
        QCOMPARE(int(next.local().runs().size()), folders);
    }
};

QTEST_GUILESS_MAIN(HistoryRebuildTest)
#include "history_rebuild_test.moc"
