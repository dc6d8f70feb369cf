// tovrane-history as a person runs it: usage errors, a history that cannot
// be opened, import twice, progress in the local week, renaming, sync
// against a PostgreSQL server that was down, a server's refusal in red on
// a terminal, and another desk's run exported from the shared history.

#include "support/fit_decode.hpp"
#include "support/pg_server.hpp"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

namespace {

// What one run of the program left behind. The code stays -1 until a process has ended, a value
// none of the tests expect. Both lists hold non-empty lines only, so their sizes count lines of
// text.
struct Result {
    int code = -1;
    QStringList out, err;
};

// Makes the parent folders first, so callers can name a file in a run folder that does not exist
// yet; a file already there is overwritten. The checks return from this helper alone: a failure is
// recorded against the running test, but the caller goes on to its next line.
void write_file(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

// A run folder of the window from before the history, started at `local`
// (yyyy-MM-dd HH:mm:ss in the desk's time zone).
void old_run(const QString& runs, const QString& local, const QString& climbed, const QString& metres)
{
    // The folder's name takes '-' for ':' while the summary keeps the colons, so 2026-12-07
    // 09:00:00 gives "2026-12-07 09-00-00 arc". Two runs in the same parent therefore need
    // different start times, or the second overwrites the first.
    const QString folder = runs + '/' + QString(local).replace(':', '-') + " arc";
    write_file(folder + "/arc.program", "0:05:00 speed 4 angle 0 easy\n");
    // No climber line and no run line: these runs come in as "unnamed" and carry no UUID of their
    // own. The planned distance is fixed at 20.0 m, which is the program's 4 m/min for 5 minutes,
    // whatever the climbed figures passed in say.
    write_file(folder + "/summary.txt", QStringLiteral("program: arc.program\nstarted: %1\ntime climbed: %2\n"
                                                       "distance climbed: %3 m\ndistance planned: 20.0 m\n"
                                                       "steps done: 1 of 1\nended: finished; Stop answered\n")
                                            .arg(local, climbed, metres)
                                            .toUtf8());
}

// A run of two steps as the workout window keeps it, with readings every
// 5 s (one decimal, as the machine's are, one length missing), the
// readings' exchanges in the journal between the commands, and a pause.
QString climbed_run(const QString& runs, const QString& uuid)
{
    const QString folder = runs + "/2026-12-15 18-00-00 arc";
    write_file(folder + "/arc.program", "0:01:00 speed 4 angle 0 easy\n0:01:30 speed 8 angle 20 push\n");
    // The readings and the journal are stamped in UTC with milliseconds, by offset from this
    // start: at(60'100) gives 2026-12-15T17:01:00.100Z.
    const QDateTime start(QDate(2026, 12, 15), QTime(17, 0), Qt::UTC);
    auto at = [&start](int ms) { return start.addMSecs(ms).toString(Qt::ISODateWithMs); };
    QString record = "time,speed_m_min,length_m\n";
    QString journal = "time,source,action,sent,received,result\n";
    journal += at(0) + ",tovrane-workout,step 1 easy,,,ok\n" + at(100) + ",tovrane-workout,angle,A0 03 00 F1 B0,,ok\n"
               + at(200) + ",tovrane-workout,speed,A0 02 04 F1 73,,ok\n" + at(300)
               + ",tovrane-workout,start,A0 01 00 72 70,,ok\n";
    // Length is a running count that does not begin at zero. It grows by 0.3 or 0.7 a reading,
    // near the 0.33 and 0.67 m that 4 and 8 m/min make in 5 s, so that each value has one decimal.
    double length = 3.4;
    // Readings at 5, 10, ... 150 s make 30 rows, the number of records the export test expects in
    // the decoded file. Changing the step or the end changes that count.
    for (int s = 5; s <= 150; s += 5) {
        // The readings at 95 and 100 s fall between the stop at 90.5 s and the start at 100.5 s,
        // so the length stands still while the speed column goes on saying 8.0.
        const bool paused = s > 90 && s <= 100;
        if (!paused)
            length += s <= 60 ? 0.3 : 0.7;
        // The row at 40 s keeps its time and speed but has an empty length. It still counts as a
        // reading.
        record += QStringLiteral("%1,%2,%3\n").arg(at(s * 1000), s <= 60 ? "4.0" : "8.0",
                                                   s == 40 ? QString() : QString::number(length, 'f', 1));
        journal += at(s * 1000) + ",tovrane-workout,monitor-speed,C2 07 12 11,C2 07 12 0C 00,ok\n" + at(s * 1000 + 400)
                   + ",tovrane-workout,monitor-length,C2 05 D3 90,C2 05 D3 10 00,ok\n";
        // The second step begins just after the reading at 60 s, so that reading still belongs to
        // the first step's speed and the one at 65 s is the first at 8.0.
        if (s == 60)
            journal += at(60'000) + ",tovrane-workout,step 2 push,,,ok\n" + at(60'100)
                       + ",tovrane-workout,angle,A0 03 14 F0 7B,,ok\n" + at(60'200)
                       + ",tovrane-workout,speed,A0 02 08 F1 76,,ok\n";
        if (s == 90)
            journal += at(90'500) + ",tovrane-workout,stop,A0 00 00 E2 71,,ok\n";
        if (s == 100)
            journal += at(100'500) + ",tovrane-workout,start,A0 01 00 72 70,,ok\n";
    }
    journal += at(150'500) + ",tovrane-workout,stop,A0 00 00 E2 71,,ok\n";
    write_file(folder + "/record.csv", record.toUtf8());
    write_file(folder + "/journal.csv", journal.toUtf8());
    // The 2:20 climbed is the 150 s of the run less the 10 s pause. The run line gives the UUID by
    // which another desk can ask for this run.
    write_file(folder + "/summary.txt", ("program: arc.program\nstarted: 2026-12-15 18:00:00\ntime climbed: 0:02:20\n"
                                         "distance climbed: 15.7 m\nsteps done: 2 of 2\noutcome: stopped\nrun: "
                                         + uuid + "\n")
                                            .toUtf8());
    return folder;
}

// A file that cannot be opened reads as empty, so two missing files would compare equal. Check
// that both were written before comparing contents.
QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

// Each test starts the real program as a separate process and judges it by exit code, output lines
// and files. Tests that pass no data folder of their own share the history under home_, in the
// order the slots are declared; the others set XDG_DATA_HOME to a fresh folder so that their
// counts start from nothing.
class HistoryCliTest : public QObject {
    Q_OBJECT

    QTemporaryDir home_;

    // Runs the program to its end and gathers what it said. The caller's NAME=value entries are
    // put in last, so they override the data folder and time zone set here. Both output streams
    // are pipes, which is why the test of coloured errors starts its own process instead.
    Result run(const QStringList& arguments, const QStringList& environment = {})
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", home_.filePath("xdg"));
        // A fixed zone makes local days and weeks the same on any machine; the expected -05:00
        // offsets and week totals rest on it.
        env.insert("TZ", "America/New_York");
        // A history named in the tester's own environment would otherwise be able to reach the
        // program under test.
        env.remove("TOVRANE_HISTORY");
        // Split at the first '=' only, so a value may hold further ones: "A=b=c" sets A to "b=c".
        for (const QString& pair : environment)
            env.insert(pair.section('=', 0, 0), pair.section('=', 1));
        process.setProcessEnvironment(env);
        process.start(TOVRANE_HISTORY_PATH, arguments);
        // This is false when the program could not be started as well as when it is still running
        // after 60 s. Either way qFatal ends the whole test program, so no test sees a half-filled
        // Result.
        if (!process.waitForFinished(60'000))
            qFatal("tovrane-history did not end");
        // Empty parts are dropped, so the final line break adds no line. A blank line in the
        // output would go unnoticed by the size checks.
        auto lines = [](const QByteArray& bytes) {
            return QString::fromUtf8(bytes).split('\n', Qt::SkipEmptyParts);
        };
        return {process.exitCode(), lines(process.readAllStandardOutput()), lines(process.readAllStandardError())};
    }

private slots:
    // Qt Test runs this before the other slots and skips them all if it fails, so they may use
    // home_ without checking it.
    void initTestCase() { QVERIFY(home_.isValid()); }

    // Each row gives a command line and a fragment its first error line must contain. Rows are
    // independent, and none should get as far as changing a history, since they run on the shared
    // one.
    void usage_errors_are_one_line_and_a_try_line_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("said");
        QTest::newRow("no command") << QStringList{} << "no command given";
        QTest::newRow("unknown command") << QStringList{"lsit"} << "unknown command 'lsit'";
        QTest::newRow("bad day") << QStringList{"list", "--since", "2026-13-01"} << "--since takes a day";
        QTest::newRow("bad period") << QStringList{"progress", "--by", "year"} << "--by takes week or month";
        // Each day is valid by itself; only the pair is wrong.
        QTest::newRow("since after until") << QStringList{"progress", "--since", "2026-12-02", "--until", "2026-12-01"}
                                           << "is after --until";
        QTest::newRow("unknown option") << QStringList{"list", "--climer", "ada"} << "Unknown option 'climer'";
        QTest::newRow("rename needs two") << QStringList{"rename-climber", "ada"} << "give the name as kept";
        QTest::newRow("export needs its file") << QStringList{"export", "0b6c1c5e-3f39-4d2a-9a55-4c3c2b1a0f00"}
                                               << "--fit FILE names the file";
        QTest::newRow("export needs a run") << QStringList{"export", "yesterday", "--fit", "x.fit"}
                                            << "neither a run's UUID nor a folder";
        QTest::newRow("import needs a path") << QStringList{"import"} << "give one or more run folders";
        QTest::newRow("not a history") << QStringList{"--history", "mysql://x/y", "list"} << "is not a history";
        // The word "secret" is here so that the test can look for it in the message; the other
        // rows pass that check trivially.
        QTest::newRow("a password in the URL") << QStringList{"--history", "postgresql://ada:secret@/h", "list"}
                                               << "holds a password";
    }
    void usage_errors_are_one_line_and_a_try_line()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, said);
        const Result result = run(arguments);
        // Exit 2 is for a command line that cannot be carried out as written, with the Try line
        // after the message. Exit 1, in the tests below, is for a well-formed command that failed
        // or did only part of its work.
        QCOMPARE(result.code, 2);
        QCOMPARE(result.err.size(), 2);
        QVERIFY2(result.err[0].startsWith("tovrane-history: ") && result.err[0].contains(said), qPrintable(result.err[0]));
        QVERIFY2(!result.err[0].contains("secret"), "the password is not repeated");
        QCOMPARE(result.err[1], QStringLiteral("Try 'tovrane-history --help'."));
        QVERIFY(result.out.isEmpty());
    }

    void a_history_that_cannot_be_opened_is_named_in_one_line()
    {
        // A host that is an absolute path means a folder of Unix sockets to PostgreSQL's client
        // library. This one does not exist, so the connection fails at once and the test needs no
        // server.
        const QString url = "postgresql:///gym?host=" + home_.filePath("no-server");
        const Result result = run({"--history", url, "list"});
        QCOMPARE(result.code, 1);
        // One line only: a failure to connect is not a usage error, so no Try line follows.
        QCOMPARE(result.err.size(), 1);
        QVERIFY2(result.err[0].startsWith("tovrane-history: cannot open the history " + url + ": "),
                 qPrintable(result.err[0]));
    }

    // 2026-12-13 is a Sunday: 23:30 in New York is Monday 04:30 UTC, yet in week 50 there.
    void import_twice_then_progress_in_the_local_week()
    {
        // This test works in the shared history and counts on it being empty: "4 runs added" and
        // the totals below would change if an earlier test imported there. The export test that
        // imports a run of 15 December comes later for this reason among the slots' order.
        QTemporaryDir other_desk;
        // The four times are 100, 200, 400 and 800 s and the distances 10, 20, 40 and 80 m. Each
        // sum of them is different, so a wrong total shows which runs were counted.
        old_run(other_desk.path(), "2026-12-07 09:00:00", "0:01:40", "10.0");
        old_run(other_desk.path(), "2026-12-13 23:30:00", "0:03:20", "20.0");
        old_run(other_desk.path(), "2026-12-14 00:30:00", "0:06:40", "40.0");
        old_run(other_desk.path(), "2026-12-20 12:00:00", "0:13:20", "80.0");
        write_file(other_desk.filePath("notes/list.txt"), "not a run");

        const Result first = run({"import", other_desk.path(), other_desk.filePath("notes")});
        QCOMPARE(first.out, (QStringList{"4 runs added", "0 runs kept already"}));
        QCOMPARE(first.err.size(), 2);
        for (const QString& line : first.err)
            QVERIFY2(line.startsWith("tovrane-history: " + other_desk.filePath("notes") + ": not a run folder"),
                     qPrintable(line));
        // Exit 1 although all four runs were added: anything skipped shows in the code, while the
        // counts on standard output stay right.
        QCOMPARE(first.code, 1);
        const Result again = run({"import", other_desk.path()});
        QCOMPARE(again.code, 0);
        QCOMPARE(again.out, (QStringList{"0 runs added", "4 runs kept already"}));

        // Both days are inclusive and local: the run at 00:30 on the 14th is in. Expect the header
        // and two runs, the newest first.
        const Result listed = run({"list", "--csv", "--since", "2026-12-13", "--until", "2026-12-14"});
        QCOMPARE(listed.code, 0);
        QCOMPARE(listed.out.size(), 3);
        QCOMPARE(listed.out[0], QStringLiteral("run,started,climber,program,seconds_climbed,metres_climbed,"
                                               "metres_planned,steps_done,steps,ended,desk,folder"));
        QVERIFY2(listed.out[1].section(',', 1, 1) == "2026-12-14T00:30:00-05:00", qPrintable(listed.out[1]));
        // Fields 1 to 9 run from started to ended. The summary's 0:03:20 becomes 200 seconds, "1
        // of 1" becomes two fields, and of "finished; Stop answered" only the first word is kept.
        QCOMPARE(listed.out[2].section(',', 1, 9),
                 QStringLiteral("2026-12-13T23:30:00-05:00,unnamed,arc.program,200,20.00,20.00,1,1,finished"));

        // Week 50 is 7 to 13 December and holds 100 + 200 = 300 s and 10 + 20 = 30 m; week 51
        // holds 400 + 800 = 1200 s and 40 + 80 = 120 m. Grouped by UTC, the Sunday evening run
        // would move to week 51. Week 52 has no runs and still gets its row.
        const Result weeks = run({"progress", "--csv", "--since", "2026-12-07", "--until", "2026-12-27"});
        QCOMPARE(weeks.code, 0);
        QCOMPARE(weeks.out, (QStringList{"period,runs,seconds_climbed,metres_climbed", "2026-W50,2,300,30.0",
                                         "2026-W51,2,1200,120.0", "2026-W52,0,0,0.0"}));
        // All four runs fall in December: 1500 s and 150 m. November is listed with zeros because
        // the period asked for includes it.
        const Result months = run({"progress", "--csv", "--by", "month", "--since", "2026-11-01", "--until", "2026-12-31"});
        QCOMPARE(months.out, (QStringList{"period,runs,seconds_climbed,metres_climbed", "2026-11,0,0,0.0",
                                          "2026-12,4,1500,150.0"}));

        const Result renamed = run({"rename-climber", "unnamed", "Ada"});
        QCOMPARE(renamed.out, QStringList{"4 runs renamed from unnamed to Ada"});
        // Without --csv the list has no header, so its lines are its runs and an empty result
        // prints nothing on standard output.
        QCOMPARE(run({"list", "--climber", "Ada"}).out.size(), 4);
        QCOMPARE(run({"list", "--climber", "unnamed"}).out.size(), 0);
    }

    // --- Names, filters and the run folders, as a person meets them.

    // A name is one line of printable text: a line break would forge the
    // summary's figures.
    void a_name_that_cannot_be_a_climber_is_refused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("said");
        // Written unchecked into a summary, this name would add an outcome and a time of its own.
        // The message names the first character refused by its code point, here the line feed.
        QTest::newRow("forged lines") << "Eve\noutcome: finished\ntime climbed: 9:59:59"
                                      << "one line of printable text, without U+000A";
        QTest::newRow("a tab") << "Eve\tBrand" << "without U+0009";
        // One over the limit, with both the limit and the length found in the message.
        QTest::newRow("101 characters") << QString(101, 'e') << "at most 100 characters, not 101";
    }
    void a_name_that_cannot_be_a_climber_is_refused()
    {
        QFETCH(QString, name);
        QFETCH(QString, said);
        const Result result = run({"rename-climber", "Eve", name});
        // No run belongs to "Eve", and a rename of an unknown climber exits with 1. Getting 2 here
        // shows that the new name is judged before the history is searched.
        QCOMPARE(result.code, 2);
        QCOMPARE(result.err.size(), 2);
        QVERIFY2(result.err[0].startsWith("tovrane-history: rename-climber: a climber's name ")
                     && result.err[0].endsWith(said),
                 qPrintable(result.err[0]));
    }

    // The summaries are renamed with the history, so that the folders read
    // again give the new name; a name nobody has is said.
    void a_rename_reaches_the_folders()
    {
        // A data folder of its own, because the test deletes the history halfway and counts runs
        // from zero.
        QTemporaryDir xdg, other_desk;
        const QStringList desk{"XDG_DATA_HOME=" + xdg.path()};
        old_run(other_desk.path(), "2026-12-07 09:00:00", "0:01:40", "10.0");
        old_run(other_desk.path(), "2026-12-08 09:00:00", "0:01:40", "10.0");
        QCOMPARE(run({"import", other_desk.path()}, desk).code, 0);
        QCOMPARE(run({"rename-climber", "unnamed", "Zoë"}, desk).code, 0);  // the folders had no climber line
        QCOMPARE(run({"rename-climber", "Zoë", "Zoë Brand"}, desk).out, QStringList{"2 runs renamed from Zoë to Zoë Brand"});
        const Result nobody = run({"rename-climber", "Nobody", "Ada"}, desk);
        QCOMPARE(nobody.code, 1);
        QVERIFY2(nobody.err.size() == 1 && nobody.err[0].contains("no run of 'Nobody'"), qPrintable(nobody.err.join('\n')));

        // With the history gone, the second import can learn the climber's name only from the
        // summaries in the folders. Without this step the runs would be "kept already" and the
        // list would prove nothing about the folders.
        QVERIFY(QDir(xdg.filePath("tovrane-workout")).removeRecursively());
        const Result again = run({"import", other_desk.path()}, desk);
        QCOMPARE(again.out, (QStringList{"2 runs added", "0 runs kept already"}));
        QCOMPARE(run({"list", "--climber", "Zoë Brand"}, desk).out.size(), 2);
        QCOMPARE(run({"list", "--climber", "unnamed"}, desk).out.size(), 0);
    }

    // The whole name in any case, no wildcards; a program by its file or its name.
    void filters_match_as_people_expect_data()
    {
        // The number is of runs found among three of the same program, two climbed by Mira and one
        // unnamed.
        QTest::addColumn<QStringList>("filter");
        QTest::addColumn<int>("runs");
        QTest::newRow("the name as kept") << QStringList{"--climber", "Mira"} << 2;
        QTest::newRow("in lower case") << QStringList{"--climber", "mira"} << 2;
        // A prefix and an SQL wildcard would both find Mira's two runs if the name were matched as
        // a pattern; as a whole name they find none.
        QTest::newRow("a prefix") << QStringList{"--climber", "Mi"} << 0;
        QTest::newRow("a wildcard") << QStringList{"--climber", "M%"} << 0;
        // The runs' summaries say just "arc.program", so the folder in front must not matter.
        QTest::newRow("the program's file") << QStringList{"--program", "programs/arc.program"} << 3;
        QTest::newRow("the program's name") << QStringList{"--program", "arc"} << 3;
    }
    void filters_match_as_people_expect()
    {
        QFETCH(QStringList, filter);
        QFETCH(int, runs);
        QTemporaryDir xdg, other_desk;
        const QStringList desk{"XDG_DATA_HOME=" + xdg.path()};
        old_run(other_desk.path(), "2026-12-07 09:00:00", "0:01:40", "10.0");
        old_run(other_desk.path(), "2026-12-08 09:00:00", "0:01:40", "10.0");
        QCOMPARE(run({"import", other_desk.path()}, desk).code, 0);
        QCOMPARE(run({"rename-climber", "unnamed", "Mira"}, desk).code, 0);
        // Added after the rename, so this run stays unnamed. Made earlier, it would become Mira's
        // too and the climber rows could not be told from the program rows.
        old_run(other_desk.path(), "2026-12-09 09:00:00", "0:01:40", "10.0");
        QCOMPARE(run({"import", other_desk.path()}, desk).code, 0);
        const Result found = run(QStringList{"list"} + filter, desk);
        QCOMPARE(found.code, 0);
        QCOMPARE(found.out.size(), runs);
    }

    // A folder that is not a run, or whose summary is garbage, is named with
    // why, and the rest are imported; the first import of a new history
    // counts the runs it brought, though opening it read them.
    void import_says_what_it_skips_and_goes_on()
    {
        QTemporaryDir xdg;
        const QStringList desk{"XDG_DATA_HOME=" + xdg.path()};
        // The runs lie inside the program's own data folder, where opening a new history finds
        // them before the import command itself looks.
        const QString runs = xdg.filePath("tovrane-workout/runs");
        old_run(runs, "2026-12-07 09:00:00", "0:01:40", "10.0");
        // The explicit length keeps the two zero bytes at the end, which a plain string literal
        // would lose. The byte 0xff cannot occur in UTF-8, so the summary is not even text.
        write_file(runs + "/garbage/summary.txt", QByteArray("\x01\xff garbage\0\0", 12));
        const Result result = run({"import", runs}, desk);
        QCOMPARE(result.out, (QStringList{"1 runs added", "0 runs kept already"}));
        QCOMPARE(result.err.size(), 1);
        QVERIFY2(result.err[0].startsWith("tovrane-history: " + runs + "/garbage: ") && result.err[0].endsWith("skipped"),
                 qPrintable(result.err[0]));
        QCOMPARE(result.code, 1);
    }

    // Only the default location's folder is made.
    void a_given_history_in_a_folder_that_does_not_exist_is_refused()
    {
        const QString missing = home_.filePath("no-such-folder");
        // A file in a missing folder, given by hand. The message must name the folder, and the
        // last check shows that the attempt did not create it.
        const Result result = run({"--history", "sqlite:" + missing + "/h.sqlite", "list"});
        QCOMPARE(result.code, 1);
        QCOMPARE(result.err.size(), 1);
        QVERIFY2(result.err[0].endsWith(": the folder " + missing + " does not exist"), qPrintable(result.err[0]));
        QVERIFY(!QFileInfo::exists(missing));
    }

    // --- end of the block on names, filters and folders.

    // A run with a pause, by its folder and by its UUID, as the official
    // decoder reads the file: no error, the integrity check true, a lap a step.
    void export_writes_a_fit_file_the_official_decoder_reads()
    {
        QTemporaryDir runs;
        const QString folder = runs.filePath("2026-12-15 18-00-00 arc");
        write_file(folder + "/arc.program", "0:01:00 speed 4 angle 0 easy\n0:01:00 speed 8 angle 20 push\n");
        QByteArray record = "time,speed_m_min,length_m\n";
        const QDateTime start(QDate(2026, 12, 15), QTime(17, 0), Qt::UTC);
        // Readings from 0 to 150 s, with the length worked out from the speed: 4 m at 60 s, then 8
        // m/min for 90 s more, 4 + 12 = 16 m at the end, as the summary says.
        for (int s = 0; s <= 150; s += 5)
            record += QStringLiteral("%1,%2,%3\n")
                          .arg(start.addSecs(s).toString(Qt::ISODateWithMs))
                          .arg(s < 60 ? 4 : 8)
                          .arg(s < 60 ? s * 4 / 60.0 : 4 + (s - 60) * 8 / 60.0)
                          .toUtf8();
        write_file(folder + "/record.csv", record);
        // The two step rows are what the two laps expected from the decoder stand for.
        write_file(folder + "/journal.csv", "time,source,action,sent,received,result\n"
                                            "2026-12-15T17:00:00.000Z,tovrane-workout,step 1 easy,,,ok\n"
                                            "2026-12-15T17:00:00.100Z,tovrane-workout,angle,A0 05,A0 05,ok\n"
                                            "2026-12-15T17:01:00.000Z,tovrane-workout,step 2 push,,,ok\n"
                                            "2026-12-15T17:02:30.000Z,tovrane-workout,stop,A0 02,A0 02,ok\n");
        write_file(folder + "/summary.txt", "program: arc.program\nstarted: 2026-12-15 18:00:00\ntime climbed: "
                                            "0:02:30\ndistance climbed: 16.0 m\nsteps done: 2 of 2\n"
                                            "outcome: stopped\nrun: 0b6c1c5e-3f39-4d2a-9a55-4c3c2b1a0f00\n");
        const QString by_folder = runs.filePath("by-folder.fit");
        // The run is not in any history yet: given a folder, export works from the files in it.
        const Result written = run({"export", folder, "--fit", by_folder});
        QCOMPARE(written.err, QStringList());
        QCOMPARE(written.code, 0);
        QCOMPARE(written.out, QStringList{by_folder + " written"});
        // The same command again must fail and leave the first file alone, so a file exported
        // earlier is not lost by repeating a command.
        const Result again = run({"export", folder, "--fit", by_folder});
        QCOMPARE(again.code, 1);
        QCOMPARE(again.err, QStringList{"tovrane-history: export: " + by_folder + " exists already: not overwritten"});
        // A UUID is looked up in the history, so the run has to be imported before it can be
        // exported that way.
        QCOMPARE(run({"import", folder}).code, 0);
        const QString by_uuid = runs.filePath("by-uuid.fit");
        QCOMPARE(run({"export", "0b6c1c5e-3f39-4d2a-9a55-4c3c2b1a0f00", "--fit", by_uuid}).code, 0);
        for (const QString& file : {by_folder, by_uuid}) {
            QProcess node;
            // Needs node on the PATH and the decoder's folder built in as TOVRANE_FIT_DECODER. If
            // node cannot start, waitForFinished is false and the check below fails.
            node.start("node", {QStringLiteral(TOVRANE_FIT_DECODER) + "/decode.mjs", file});
            QVERIFY2(node.waitForFinished(30'000) && node.exitCode() == 0, node.readAllStandardError().constData());
            const QJsonObject decoded = QJsonDocument::fromJson(node.readAllStandardOutput()).object();
            QVERIFY(decoded["isFIT"].toBool());
            QVERIFY(decoded["integrity"].toBool());
            QCOMPARE(decoded["errors"].toArray().size(), 0);
            QCOMPARE(decoded["laps"].toArray().size(), 2);
        }
        // A well-formed UUID that no run has passes the check of the arguments and fails at the
        // search, hence 1; the missing --fit at the end is a usage error, hence 2.
        const Result unknown = run({"export", "0b6c1c5e-0000-4d2a-9a55-4c3c2b1a0f00", "--fit", runs.filePath("none.fit")});
        QCOMPARE(unknown.code, 1);
        QCOMPARE(unknown.err.size(), 1);
        QVERIFY2(unknown.err[0].contains("no run 0b6c1c5e-0000"), qPrintable(unknown.err[0]));
        QCOMPARE(run({"export", folder}).code, 2);
    }

    // Desk A keeps a run on the shared history; desk B, which never had its
    // folder, exports it from the samples the server keeps: the very file A
    // writes from the folder, and the official decoder reads it whole.
    void another_desks_run_exports_from_the_shared_history()
    {
        test_support::PgServer server;
        server.create_database("gym");
        const QString url = server.url("gym");
        const QString password = QStringLiteral("PGPASSWORD=") + test_support::PgServer::password_of_superuser;
        QTemporaryDir desk_a, desk_b, files;
        const QString uuid = "7d3e2a10-5b1c-4e8f-9a21-3c4d5e6f7a80";
        const QString folder = climbed_run(desk_a.filePath("runs"), uuid);
        // Two data folders on one machine stand for two desks; the server is all they share.
        const QStringList at_a{password, "XDG_DATA_HOME=" + desk_a.filePath("xdg")};
        const QStringList at_b{password, "XDG_DATA_HOME=" + desk_b.filePath("xdg")};
        const Result imported = run({"--history", url, "import", folder}, at_a);
        QCOMPARE(imported.err, QStringList());
        QCOMPARE(imported.out.value(0), "1 runs added");
        const QString own = files.filePath("a.fit");
        // Written from the folder while it still exists, this is the file that desk B's must equal
        // byte for byte.
        QCOMPARE(run({"export", folder, "--fit", own}, at_a).code, 0);
        // Both desks run on one disk here, so the folder's path kept with the run would still work
        // for B. With the folder gone, B's export can come only from the samples on the server.
        QVERIFY(QDir(desk_a.filePath("runs")).removeRecursively());  // on desk A's disk, not B's

        const QString kept = files.filePath("b.fit");
        const Result exported = run({"--history", url, "export", uuid, "--fit", kept}, at_b);
        QCOMPARE(exported.err, QStringList());
        QCOMPARE(exported.code, 0);
        QCOMPARE(contents(kept), contents(own));
        QJsonObject decoded;
        const QString why = decode_fit(kept, decoded);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        QVERIFY(decoded["isFIT"].toBool());
        QVERIFY(decoded["integrity"].toBool());
        QCOMPARE(decoded["errors"].toArray().size(), 0);
        QCOMPARE(decoded["laps"].toArray().size(), 2);
        // All 30 readings come through, the two in the pause and the one without a length
        // included.
        QCOMPARE(decoded["records"].toArray().size(), 30);
        const QJsonArray events = decoded["events"].toArray();
        QVERIFY2(events.size() >= 4, "the start, the pause, its resume and the stop");

        // A run the server keeps no samples of (kept before they were) is said for what it is.
        {
            // The inner block destroys the connection object and its query before removeDatabase
            // is called; Qt requires that no copy of a connection is still in use then.
            QSqlDatabase owner = QSqlDatabase::addDatabase("QPSQL", "owner");
            owner.setHostName(server.socket_folder());
            owner.setDatabaseName("gym");
            owner.setUserName(test_support::PgServer::superuser);
            owner.setPassword(test_support::PgServer::password_of_superuser);
            QVERIFY2(owner.open(), qPrintable(owner.lastError().text()));
            QVERIFY(QSqlQuery(owner).exec("DELETE FROM run_samples"));
        }
        QSqlDatabase::removeDatabase("owner");
        // The run itself is still on the server, only its samples are gone, so the message differs
        // from that for an unknown run. No empty or partial file may be left behind.
        const Result none = run({"--history", url, "export", uuid, "--fit", files.filePath("c.fit")}, at_b);
        QCOMPARE(none.code, 1);
        QCOMPARE(none.err.size(), 1);
        QVERIFY2(none.err[0].endsWith("and the history keeps no samples of it"), qPrintable(none.err[0]));
        QVERIFY(!QFileInfo::exists(files.filePath("c.fit")));
    }

    // Imported while the server is down: kept here, said once; sync sends
    // each run once when it is back.
    void sync_sends_what_the_server_lacks_once()
    {
        test_support::PgServer server;
        server.create_database("gym");
        const QString url = server.url("gym");
        const QStringList password{QStringLiteral("PGPASSWORD=") + test_support::PgServer::password_of_superuser};
        QTemporaryDir home;
        const QStringList environment = password + QStringList{"XDG_DATA_HOME=" + home.path()};
        QTemporaryDir runs;
        old_run(runs.path(), "2026-12-15 18:00:00", "0:05:00", "20.0");
        old_run(runs.path(), "2026-12-16 18:00:00", "0:05:00", "20.0");
        // Stopped only now, because creating the database needs the server running. The URL stays
        // the same for the later start.
        server.stop();
        const Result offline = run({"--history", url, "import", runs.path()}, environment);
        QCOMPARE(offline.out, (QStringList{"2 runs added", "0 runs kept already"}));
        // One line for two runs: the unreachable server is reported once for the command, not once
        // a run.
        QCOMPARE(offline.err.size(), 1);
        QVERIFY2(offline.err[0].contains("sent when it can be reached"), qPrintable(offline.err[0]));
        // Import offline keeps the runs here, but sync has nothing to do except send, so it fails
        // while the server is down.
        QCOMPARE(run({"--history", url, "sync"}, environment).code, 1);
        server.start();
        QCOMPARE(run({"--history", url, "sync"}, environment).out, QStringList{"2 runs sent to " + url});
        // The second sync sends nothing, which shows that the first marked both runs as sent or
        // found them there.
        QCOMPARE(run({"--history", url, "sync"}, environment).out, QStringList{"0 runs sent to " + url});
        const Result listed = run({"--history", url, "list", "--csv"}, environment);
        QCOMPARE(listed.code, 0);
        QCOMPARE(listed.out.size(), 3);
        // Same data folder, wrong password: runs kept here do not hide that the server turned the
        // command away.
        const Result wrong = run({"--history", url, "list"}, {"PGPASSWORD=wrong", "XDG_DATA_HOME=" + home.path()});
        QCOMPARE(wrong.code, 1);
        QCOMPARE(wrong.err.size(), 1);
        QVERIFY2(wrong.err[0].contains("password authentication failed"), qPrintable(wrong.err[0]));
    }

    // A server that refuses this desk (here its password): said in red when
    // standard error is a terminal, plain in a pipe, exit 1 either way;
    // whether the refusal ends the command or is met while it sends.
    void a_refusal_is_said_in_red_on_a_terminal_data()
    {
        QTest::addColumn<QStringList>("command");
        QTest::newRow("list") << QStringList{"list"};
        QTest::newRow("sync") << QStringList{"sync"};
        QTest::newRow("import") << QStringList{"import"};
    }

    void a_refusal_is_said_in_red_on_a_terminal()
    {
        QFETCH(QStringList, command);
        test_support::PgServer server;
        server.create_database("gym");
        QTemporaryDir home, runs;
        old_run(runs.path(), "2026-12-15 18:00:00", "0:05:00", "20.0");
        // The runs' folder exists only within the test, so the data function cannot put it in the
        // row.
        if (command.front() == "import")
            command.append(runs.path());
        const QStringList arguments = QStringList{"--history", server.url("gym")} + command;
        const QStringList wrong{"PGPASSWORD=wrong", "XDG_DATA_HOME=" + home.path()};

        // The piped case goes first and must contain no escape character at all, in any line.
        const Result piped = run(arguments, wrong);
        QCOMPARE(piped.code, 1);
        QVERIFY2(!piped.err.filter("the server refuses this desk").isEmpty(), qPrintable(piped.err.join('\n')));
        QVERIFY2(piped.err.filter("\033").isEmpty(), qPrintable(piped.err.join('\n')));

        int master = -1, slave = -1;
        QVERIFY(openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
        // A failed check returns from the test at once; the guard closes both ends on that path
        // too.
        const auto closed = qScopeGuard([&] {
            ::close(master);
            ::close(slave);
        });
        // Built by hand since run() reads standard error through a pipe. Only standard error goes
        // to the terminal here, which shows that the colour depends on that stream and not on
        // standard output.
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& pair : wrong + QStringList{"TZ=America/New_York"})
            env.insert(pair.section('=', 0, 0), pair.section('=', 1));
        env.remove("TOVRANE_HISTORY");
        process.setProcessEnvironment(env);
        process.setStandardErrorFile(QString::fromLocal8Bit(::ttyname(slave)));
        process.start(TOVRANE_HISTORY_PATH, arguments);
        QVERIFY(process.waitForFinished(60'000));
        QCOMPARE(process.exitCode(), 1);
        // The screen is read only after the program has ended, so what it writes must fit in the
        // terminal's buffer. The test still holds the slave end open, so a blocking read would
        // wait for ever once the buffer is empty; in non-blocking mode the read fails instead and
        // the loop ends.
        QByteArray screen;
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        char chunk[4096];
        for (ssize_t n; (n = ::read(master, chunk, sizeof chunk)) > 0;)
            screen.append(chunk, n);
        const QList<QByteArray> lines = screen.split('\n');
        QList<QByteArray> refusals;
        for (const QByteArray& line : lines)
            if (line.contains("the server refuses this desk"))
                refusals.append(line);
        QVERIFY2(!refusals.isEmpty(), screen.constData());
        // Red starts before the program's name and is reset at the end of each line. The final \r
        // comes from the terminal, which turns \n into \r\n; splitting at \n leaves it behind.
        for (const QByteArray& line : refusals)
            QVERIFY2(line.startsWith("\033[1;31mtovrane-history: ") && line.endsWith("\033[0m\r"), line.constData());
    }

    // The README's roles: the administrator makes them and a database the
    // owner owns; a desk cannot make the tables, the owner's setup does, and
    // then the desk adds runs, kept under its own name.
    void setup_by_the_owner_then_a_desk_keeps_as_itself()
    {
        test_support::PgServer server;
        const QString password = QString::fromLatin1(test_support::PgServer::password_of_superuser);
        // These three cannot log in: they are groups that hold rights. wall1 logs in and gets the
        // desk's rights by being a member of tovrane_desk.
        server.admin("CREATE ROLE tovrane_desk NOLOGIN");
        server.admin("CREATE ROLE tovrane_trainer NOLOGIN");
        server.admin("CREATE ROLE tovrane_board NOLOGIN");
        server.create_role("climbing_owner", password);
        server.create_role("wall1", password);
        server.admin("GRANT tovrane_desk TO wall1");
        server.admin("CREATE DATABASE climbing OWNER climbing_owner");
        QTemporaryDir home;
        const QStringList environment{"PGPASSWORD=" + password, "XDG_DATA_HOME=" + home.path()};
        const QString desk = server.url("climbing", "wall1");
        // The desk's role can connect but owns nothing in the database. The error must pass on the
        // server's reason and also say who should run setup.
        const Result early = run({"--history", desk, "setup"}, environment);
        QCOMPARE(early.code, 1);
        QCOMPARE(early.err.size(), 1);
        QVERIFY2(early.err[0].contains("permission denied") && early.err[0].contains("'tovrane-history setup' as the"),
                 qPrintable(early.err[0]));
        const QString owner = server.url("climbing", "climbing_owner");
        const Result made = run({"--history", owner, "setup"}, environment);
        QCOMPARE(made.code, 0);
        // The number is the version of the tables that setup makes; a change to the tables that
        // raises it has to change this line too.
        QCOMPARE(made.out.value(0), "the history " + owner + " is at version 4");
        QVERIFY2(made.out.value(1).contains("tovrane_desk") && made.out.value(1).contains("tovrane_board"),
                 qPrintable(made.out.join('\n')));
        QTemporaryDir runs;
        old_run(runs.path(), "2026-12-15 18:00:00", "0:05:00", "20.0");
        // The desk gives another name on purpose. The desk field of the list, number 10 counted
        // from 0, must hold the login role wall1 and not wall-9.
        const Result imported = run({"--history", desk, "--desk", "wall-9", "import", runs.path()}, environment);
        QCOMPARE(imported.code, 0);
        const Result listed = run({"--history", desk, "list", "--csv"}, environment);
        QCOMPARE(listed.out.size(), 2);
        QCOMPARE(listed.out[1].section(',', 10, 10), QStringLiteral("wall1"));
        // A desk's name is held to one line as a climber's is, and a bad one is a usage error.
        QCOMPARE(run({"--desk", "two\nlines", "list"}, environment).code, 2);
    }
};

// Makes a main with a QCoreApplication, so the tests need no display. The generated moc file is
// included after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(HistoryCliTest)
#include "history_cli_test.moc"
