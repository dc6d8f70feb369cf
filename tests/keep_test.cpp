// tovrane-ctl program --keep against the simulator: the run kept as the
// window keeps it, its folder and its history row, read back by
// tovrane-history; without --keep nothing is written; a history that cannot
// be reached loses nothing and is said once, and one stopped during a run
// holds up no step and gets the run from sync, once.

#include "support/ctl_process.hpp"
#include "support/pg_server.hpp"
#include "support/sim_process.hpp"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <optional>

namespace {

// A 20 s second step: the run is ended in it, after two of its samples.
const QByteArray three_steps = "6 speed 10 angle 10 warm-up\n"
                               "20 speed 12 angle 20 push\n"
                               "5 speed 6 rest\n";

// Two 6 s steps, a sample in each: the server is stopped in the first.
const QByteArray two_steps = "6 speed 10 angle 10 warm-up\n"
                             "6 speed 12 angle 20 push\n";

// When the simulator heard the frame that means `meaning`, in its own milliseconds; -1 if never.
qint64 heard_at(const QString& log, const QString& meaning)
{
    // A log line is a time, a word, the frame's bytes in lower-case hex and the meaning, two
    // blanks between them. The meaning must be followed by two blanks and an arrow or by the
    // line's end, so "set angle 2" does not match "set angle 20". The multiline option lets ^ and
    // $ hold at each line of the log.
    const QRegularExpression line(
        "^\\s*(\\d+) ms  \\S+  [0-9a-f ]+  " + QRegularExpression::escape(meaning) + "(  ->|$)",
        QRegularExpression::MultilineOption);
    // The first match is taken, so a meaning heard twice gives its earliest time.
    const QRegularExpressionMatch match = line.match(log);
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

// Empty parts are dropped, so the newline that ends the output adds no last empty line and the
// size of the list is a count of lines.
QStringList lines_of(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes).split('\n', Qt::SkipEmptyParts);
}

// The run's folders under the runs folder of this data folder.
QStringList run_folders(const QString& data)
{
    // A folder that does not exist lists as empty, so a run that kept nothing shows as a count of
    // 0.
    const QDir runs(data + "/tovrane-workout/runs");
    QStringList found;
    for (const QString& name : runs.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        found.append(runs.filePath(name));
    return found;
}

// From step 1's line to the run's Stop, as the journal has them.
double journal_seconds_climbed(const QString& folder)
{
    QFile journal(folder + "/journal.csv");
    if (!journal.open(QIODevice::ReadOnly))
        return -1;
    // The earliest "step 1" line and the latest "stop" line are kept: step 1 at 12:00:00.500 and
    // the last stop at 12:00:09.000 give 8.5 s. If either is absent the answer is -1, as it is for
    // a journal that does not open.
    std::optional<QDateTime> first, stop;
    for (const QString& line : lines_of(journal.readAll())) {
        const QStringList fields = line.split(',');
        // Only lines long enough to have the event in their third field are read.
        if (fields.size() < 3)
            continue;
        const QDateTime at = QDateTime::fromString(fields[0], Qt::ISODateWithMs);
        if (!first && fields[2].startsWith("step 1"))
            first = at;
        if (fields[2] == "stop")
            stop = at;
    }
    return first && stop ? first->msecsTo(*stop) / 1000.0 : -1;
}

// What the simulated machine climbed: from each Start to the Stop after it,
// at the speed last set, as the journal has them.
double journal_metres(const QString& folder)
{
    QFile journal(folder + "/journal.csv");
    if (!journal.open(QIODevice::ReadOnly))
        return -1;
    // Speed is in metres a minute and time in milliseconds, hence the 60000: speed 10 for 6000 ms
    // is 1 m, and speed 12 for the next 10000 ms adds 2 m.
    double climbed = 0;
    int speed = 0;
    std::optional<QDateTime> since;  // the line before, while climbing
    for (const QString& line : lines_of(journal.readAll())) {
        const QStringList fields = line.split(',');
        if (fields.size() < 4)
            continue;
        const QDateTime at = QDateTime::fromString(fields[0], Qt::ISODateWithMs);
        // The stretch that ends at this line was climbed at the speed set before it, so it is
        // added before the line's own event is looked at. Updating the speed first would charge
        // the old stretch at the new speed.
        if (since) {
            climbed += speed * since->msecsTo(at) / 60000.0;
            since = at;
        }
        // The speed is the third blank-separated part of the fourth field, read as hex: "0a" there
        // is speed 10.
        if (fields[2] == "speed")
            speed = fields[3].section(' ', 2, 2).toInt(nullptr, 16);
        else if (fields[2] == "start")
            since = at;
        else if (fields[2] == "stop")
            since.reset();
    }
    return climbed;
}

}  // namespace

// The tests share only the three-step program in dir_. Each one makes its own data folder, so the
// single run that check_the_kept_run expects cannot be mixed with another test's, and the tests do
// not depend on their order.
class KeepTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // Initialised from dir_, so it has to stay declared after it. The file itself is written in
    // initTestCase.
    QString program_ = dir_.filePath("climb.program");

    // tovrane-ctl with the data folder `data`; SIGTERM once step 2 has had two samples, if asked.
    Ran keep_a_run(const QString& data, const QStringList& options, bool end_in_step_2,
                   const QStringList& environment = {})
    {
        // Declared before the process that talks to it, so on an early return the run is
        // destroyed, and with that killed, while the simulator is still there.
        SimProcess sim;
        QProcess run;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", data);
        // A history set in the tester's own environment would otherwise reach the child. The pairs
        // asked for are inserted after this, so they win.
        env.remove("TOVRANE_HISTORY");
        // The value is all that follows the first '=', so "A=b=c" sets A to "b=c".
        for (const QString& pair : environment)
            env.insert(pair.section('=', 0, 0), pair.section('=', 1));
        run.setProcessEnvironment(env);
        start_ctl(run, on_port(sim.port(), QStringList{"program", "--interval", "0"} + options + QStringList{program_}));
        if (end_in_step_2) {
            QByteArray out;
            const bool in_step_2 = QTest::qWaitFor(
                [&] {
                    // Reading takes the bytes out of the process, so they are gathered over the
                    // polls. A marker split between two reads is still found.
                    out += run.readAllStandardOutput();
                    const qsizetype step_2 = out.indexOf("step 2 of 3");
                    // Samples are counted by the word "length" after step 2's line only, so those
                    // of step 1 do not bring the signal forward.
                    return step_2 >= 0 && out.mid(step_2).count("length") >= 2;
                },
                20000);
            // Exit code -1 matches none of the codes the tests expect, so a run that never got
            // this far, or was over already, fails in the caller with this text as its error
            // output.
            if (!in_step_2 || run.state() != QProcess::Running)
                return {-1, QString::fromUtf8(out), "step 2 never had two samples"};
            send_signal(run, SIGTERM);
        }
        return finish(run, 60000);
    }

    // The code stays -1 when the tool does not end in time, so a comparison with 0 fails, and the
    // empty output fails a comparison with the line sync should say.
    struct Listed {
        int code = -1;
        QStringList out, err;
    };

    Listed history(const QString& data, const QStringList& arguments, const QStringList& environment = {})
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", data);
        env.remove("TOVRANE_HISTORY");
        for (const QString& pair : environment)
            env.insert(pair.section('=', 0, 0), pair.section('=', 1));
        process.setProcessEnvironment(env);
        process.start(TOVRANE_HISTORY_PATH, arguments);
        if (!process.waitForFinished(60000))
            return {};
        return {process.exitCode(), lines_of(process.readAllStandardOutput()), lines_of(process.readAllStandardError())};
    }

    // The one run listed, checked against its folder's journal and record.
    void check_the_kept_run(const QStringList& listed, const QString& data, const QString& climber,
                            const QString& ended, const QString& steps_done,
                            const QString& desk = QSysInfo::machineHostName())
    {
        // A failed check returns from this function only. The test is marked as failed, but the
        // caller goes on with its next line.
        QCOMPARE(listed.size(), 2);  // the header and one run
        // The split is on bare commas, so climber, desk and folder names used in these tests must
        // hold none. A comma in one would make the row longer than 12 fields.
        const QStringList row = listed[1].split(',');
        QCOMPARE(row.size(), 12);
        const QStringList folders = run_folders(data);
        // Checked before front(), which needs a list that is not empty.
        QCOMPARE(folders.size(), 1);
        const QString folder = folders.front();
        QCOMPARE(row[11], folder);
        for (const char* file : {"record.csv", "journal.csv", "climb.program", "summary.txt"})
            QVERIFY2(QFile::exists(folder + '/' + file), file);
        QCOMPARE(row[2], climber);
        QCOMPARE(row[3], QString("climb.program"));
        // An unreadable journal gives -1, which is more than 1 s from any kept time above zero.
        const double journal_s = journal_seconds_climbed(folder);
        QVERIFY2(std::abs(row[4].toDouble() - journal_s) <= 1.0,
                 qPrintable(QString("%1 s kept, %2 s in the journal").arg(row[4]).arg(journal_s)));
        // Within a pulse of 0.082 m and the reading's rounding.
        const double journal_m = journal_metres(folder);
        // The journal must show some climbing: without that, a run kept as 0 m beside a journal of
        // 0 m would pass.
        QVERIFY2(journal_m > 0 && std::abs(row[5].toDouble() - journal_m) < 0.15,
                 qPrintable(QString("%1 m kept, %2 m climbed as the journal has it").arg(row[5]).arg(journal_m)));
        // Two columns are joined for one comparison: "2" and "3" become "2 of 3".
        QCOMPARE(row[7] + " of " + row[8], steps_done);
        QCOMPARE(row[9], ended);
        // A run started without --desk is expected under this machine's host name, the default of
        // the parameter.
        QCOMPARE(row[10], desk);
    }

private slots:
    void initTestCase()
    {
        // Qt Test calls this once before the tests, and a failure here keeps them from running.
        QVERIFY(dir_.isValid());
        write_file(program_, three_steps);
    }

    // Refused before the port is opened, and nothing written.
    void keeping_options_out_of_place_are_usage_errors_data()
    {
        // Qt Test pairs this with the test of the same name less "_data", which then runs once for
        // each row. The second column is a part of the first error line, not the whole of it.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("said");
        QTest::newRow("--climber without --keep")
            << QStringList{"program", "--climber", "Ana"} << "program --climber: only a run kept with --keep";
        QTest::newRow("--history without --keep")
            << QStringList{"program", "--history", "sqlite:/tmp/h"} << "program --history: only a run kept with --keep";
        QTest::newRow("--keep with --output")
            << QStringList{"program", "--keep", "--output", "climb.csv"} << "it takes no --output";
        QTest::newRow("--keep with --journal")
            << QStringList{"--journal", "journal.csv", "program", "--keep"} << "it takes no --journal";
        QTest::newRow("a history that is no URL")
            << QStringList{"program", "--keep", "--history", "mysql://gym"} << "program --history: mysql://gym is not a history";
        QTest::newRow("--keep with --dry-run")
            << QStringList{"program", "--keep", "--dry-run"} << "opens nothing: it takes no --keep";
        QTest::newRow("--desk without --keep")
            << QStringList{"program", "--desk", "wall 2"} << "program --desk: only a run kept with --keep has a desk";
        QTest::newRow("a desk of two lines")
            << QStringList{"program", "--keep", "--desk", "wall\n2"} << "program --desk: a desk's name is one line";
    }

    void keeping_options_out_of_place_are_usage_errors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, said);
        QTemporaryDir data;
        QProcess run;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", data.path());
        run.setProcessEnvironment(env);
        // Relative names in the rows, such as climb.csv, resolve in the temporary folder and not
        // where the tests were started.
        run.setWorkingDirectory(dir_.path());
        start_ctl(run, on_port("/dev/null", arguments + QStringList{program_}));
        const Ran ran = finish(run);
        QCOMPARE(ran.exit_code, 2);
        const QStringList lines = ran.err.split('\n', Qt::SkipEmptyParts);
        // The refusal is exactly one line of reason and one that points to the help.
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].contains(said), qPrintable(ran.err));
        QCOMPARE(lines[1], QString("Try 'tovrane-ctl --help'."));
        // Not even an empty runs folder may be there, since folders are listed as well as files.
        QCOMPARE(QDir(data.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    // Ended mid-step: time climbed is what the steps ran, as the journal shows it.
    void a_kept_run_is_listed_with_what_it_ran()
    {
        QTemporaryDir data;
        // The signal comes in step 2, and the step it cuts short counts: step 1 complete and step
        // 2 begun make "2 of 3". SIGTERM is 15 on Linux, so the exit code is 143.
        const Ran ran = keep_a_run(data.path(), {"--keep", "--climber", "Ana Lima", "--desk", "wall 2"}, true);
        QCOMPARE(ran.exit_code, 128 + SIGTERM);
        const Listed listed = history(data.path(), {"list", "--csv"});
        QCOMPARE(listed.code, 0);
        check_the_kept_run(listed.out, data.path(), "Ana Lima", "signalled", "2 of 3", "wall 2");
        QFile summary(run_folders(data.path()).front() + "/summary.txt");
        QVERIFY(summary.open(QIODevice::ReadOnly));
        const QStringList said = lines_of(summary.readAll());
        // On a list of strings, contains compares whole lines, so "desk: wall 2" is not met by
        // "desk: wall 21".
        QVERIFY2(said.contains("climber: Ana Lima") && said.contains("desk: wall 2") && said.contains("outcome: signalled")
                     && said.contains("stop answered: yes"),
                 qPrintable(said.join('\n')));
    }

    void without_keep_nothing_is_written()
    {
        QTemporaryDir data;
        // The run goes as far as in the test above, two samples into step 2, so an empty folder
        // does not come from a run that ended early.
        const Ran ran = keep_a_run(data.path(), {}, true);
        QCOMPARE(ran.exit_code, 128 + SIGTERM);
        QCOMPARE(QDir(data.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    // No server at the socket: the folder and the local history keep the run, said in one line.
    void a_history_out_of_reach_keeps_the_folder_and_says_one_line()
    {
        QTemporaryDir data;
        QTemporaryDir no_server;
        // A host that begins with a slash is, to libpq, the folder of a Unix socket. This one is
        // empty, so the connection fails, and connect_timeout bounds the attempt to 2 s.
        const QString url = "postgresql:///gym?host=" + no_server.path() + "&connect_timeout=2";
        const Ran ran = keep_a_run(data.path(), {"--keep", "--history", url}, false);
        QCOMPARE(ran.exit_code, 0);
        const QStringList said = ran.err.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(said.size(), 1);
        QVERIFY2(said.front().contains("history") && said.front().contains("kept here"), qPrintable(ran.err));
        // Asked without --history, so the list comes from this data folder's own history and not
        // from the server that was out of reach.
        const Listed listed = history(data.path(), {"list", "--csv"});
        QCOMPARE(listed.code, 0);
        check_the_kept_run(listed.out, data.path(), "unnamed", "finished", "3 of 3");
    }

    void a_run_is_kept_in_a_real_postgresql_history()
    {
        test_support::PgServer server;
        server.create_database("gym");
        const QString url = server.url("gym");
        // libpq reads the password from PGPASSWORD, so it need not be in the URL, which the tools
        // print. Both ctl and tovrane-history are given it.
        const QStringList password{QStringLiteral("PGPASSWORD=") + test_support::PgServer::password_of_superuser};
        QTemporaryDir data;
        const Ran ran = keep_a_run(data.path(), {"--keep", "--climber", "Bo", "--history", url}, true, password);
        QCOMPARE(ran.exit_code, 128 + SIGTERM);
        QVERIFY2(!ran.err.contains("history"), qPrintable(ran.err));
        // Read back through the server this time, while the row is still checked against the
        // folder on this machine.
        const Listed listed = history(data.path(), {"--history", url, "list", "--csv"}, password);
        QCOMPARE(listed.code, 0);
        check_the_kept_run(listed.out, data.path(), "Bo", "signalled", "2 of 3");
    }

    // The server stopped in step 1: the run keeps to time, ends with Stop
    // and is kept here, said once; the server back, sync sends it once.
    void the_server_stopped_during_a_run_holds_up_nothing_and_gets_the_run_once()
    {
        test_support::PgServer server;
        server.create_database("gym");
        const QString url = server.url("gym");
        const QStringList password{QStringLiteral("PGPASSWORD=") + test_support::PgServer::password_of_superuser};
        QTemporaryDir data, programs;
        // In a folder of its own, because the kept row must name "climb.program" and dir_ already
        // has the three-step program under that name.
        const QString program = programs.filePath("climb.program");
        write_file(program, two_steps);
        SimProcess sim;
        // Started here and not through keep_a_run, since the server has to be stopped while the
        // run is going on.
        QProcess run;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", data.path());
        env.insert("PGPASSWORD", test_support::PgServer::password_of_superuser);
        env.remove("TOVRANE_HISTORY");
        run.setProcessEnvironment(env);
        start_ctl(run, on_port(sim.port(), {"program", "--interval", "0", "--keep", "--climber", "Ada", "--history", url,
                                            program}));
        QByteArray out;
        QVERIFY2(QTest::qWaitFor([&] { return (out += run.readAllStandardOutput()).contains("step 1 of 2"); }, 10000),
                 run.readAllStandardError().constData());
        server.stop();
        // Step 2 opens by setting angle 20. If the simulator has heard that already, stopping the
        // server took longer than step 1 and the timing below would not show what it is meant to.
        QVERIFY2(heard_at(sim.log(), "set angle 20") < 0, "the server went down after step 1");
        const Ran ran = finish(run);
        const QString log = sim.log("  stop");
        // Time zero is when the simulator heard step 1's angle, so the start of the process and of
        // the connection does not count as lateness.
        const qint64 t0 = heard_at(log, "set angle 10");
        QVERIFY2(t0 >= 0, qPrintable(log));
        for (const auto& [what, meaning, due_ms] :
             {std::tuple{"step 2", "set angle 20", 6000}, std::tuple{"Stop", "stop", 12000}}) {
            // With step 1 heard at 1200 ms and angle 20 at 7250 ms, step 2 is 7250 - 1200 - 6000 =
            // 50 ms late. A frame never heard gives -1 - 1200 - 6000 = -7201, which the lower
            // bound rejects.
            const qint64 late = heard_at(log, meaning) - t0 - due_ms;
            qInfo("%s %lld ms late", what, static_cast<long long>(late));
            // A little earliness is allowed, because step 1's own frame may have been heard late
            // and it sets the zero.
            QVERIFY2(late >= -20 && late <= 500,
                     qPrintable(QString("%1 is %2 ms off its due time").arg(what).arg(late)));
        }
        // The last line of the log must be the Stop, so no frame was heard after it.
        QVERIFY2(log.trimmed().section('\n', -1).contains(QRegularExpression("  stop(  ->|$)")), qPrintable(log));
        QCOMPARE(ran.exit_code, 0);
        const QStringList said = ran.err.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(said.size(), 1);
        QVERIFY2(said.front().contains("kept here"), qPrintable(ran.err));
        const Listed here = history(data.path(), {"list", "--csv"});
        QCOMPARE(here.code, 0);
        check_the_kept_run(here.out, data.path(), "Ada", "finished", "2 of 2");
        server.start();
        // The URL was taken before the stop, so the server has to come back at the same address.
        // The second sync finds nothing left to send, which shows that the first one's success was
        // remembered.
        QCOMPARE(history(data.path(), {"--history", url, "sync"}, password).out, QStringList{"1 run sent to " + url});
        QCOMPARE(history(data.path(), {"--history", url, "sync"}, password).out, QStringList{"0 runs sent to " + url});
        const Listed shared = history(data.path(), {"--history", url, "list", "--csv"}, password);
        QCOMPARE(shared.code, 0);
        // The check allows a header and one row, so a run stored twice on the server would fail
        // here.
        check_the_kept_run(shared.out, data.path(), "Ada", "finished", "2 of 2");
    }

    // ---- A server that hangs ----

    // The server's processes stopped, as behind a router that holds the gym's
    // traffic: the run is kept here, and ctl ends within 2 s of its Stop;
    // the server let go, sync sends the run.
    void a_hung_server_holds_not_the_end_of_the_run()
    {
        test_support::PgServer server;
        server.create_database("gym");
        const QString url = server.url("gym");
        const QStringList password{QStringLiteral("PGPASSWORD=") + test_support::PgServer::password_of_superuser};
        QTemporaryDir data, programs;
        const QString program = programs.filePath("climb.program");
        write_file(program, two_steps);
        SimProcess sim;
        QProcess run;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", data.path());
        env.insert("PGPASSWORD", test_support::PgServer::password_of_superuser);
        env.remove("TOVRANE_HISTORY");
        run.setProcessEnvironment(env);
        start_ctl(run, on_port(sim.port(), {"program", "--interval", "0", "--keep", "--history", url, program}));
        QByteArray out;
        QVERIFY2(QTest::qWaitFor([&] { return (out += run.readAllStandardOutput()).contains("step 1 of 2"); }, 10000),
                 run.readAllStandardError().constData());
        // Unlike a stopped server, which refuses a connection at once, a hung one gives no answer
        // at all, so only a time limit in the client can end the wait.
        server.hang();
        // Wakes the server if a check below returns early. Declared after the server, it runs
        // before the server is destroyed, which then does not have to be shut down while its
        // processes are stopped.
        auto woken = qScopeGuard([&server] { server.wake(); });
        // The run's end: its Stop answered and said.
        QVERIFY2(QTest::qWaitFor([&] { return (out += run.readAllStandardOutput()).contains("Stop sent"); }, 30000),
                 out.constData());
        // The clock starts once the test has read the line about the Stop, so it measures what ctl
        // still does after the climb, with the 12 s of steps left out.
        QElapsedTimer since_stop;
        since_stop.start();
        const Ran ran = finish(run);
        const qint64 ended_ms = since_stop.elapsed();
        qInfo("ctl ended %lld ms after its Stop was answered", static_cast<long long>(ended_ms));
        QVERIFY2(ended_ms < 2000, qPrintable(QString("ctl ended %1 ms after its Stop was answered").arg(ended_ms)));
        QCOMPARE(ran.exit_code, 0);
        QVERIFY2(ran.err.contains("kept here"), qPrintable(ran.err));
        const Listed here = history(data.path(), {"list", "--csv"});
        QCOMPARE(here.code, 0);
        check_the_kept_run(here.out, data.path(), "unnamed", "finished", "2 of 2");
        server.wake();
        // The server is awake by now, so the guard must not wake it a second time.
        woken.dismiss();
        // One run sent shows that it had been left as unsent in the local history while the server
        // hung.
        QCOMPARE(history(data.path(), {"--history", url, "sync"}, password).out, QStringList{"1 run sent to " + url});
    }

    // ---- end of the hung server's cases ----
};

// A main without a GUI application still has the core event handling that qWaitFor needs, and runs
// with no display. The moc output is included below because the Q_OBJECT class is defined in a
// source file.
QTEST_GUILESS_MAIN(KeepTest)
#include "keep_test.moc"
