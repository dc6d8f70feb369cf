// tovrane-workout's command line, run as a process of its own.

#include "support/window_process.hpp"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <csignal>

namespace {

// Runs the tovrane-workout program as a separate process and checks what a shell would see: exit
// codes, output text, response to SIGTERM and the settings file it leaves. Cases that end by
// themselves go through one helper that starts the program without a display and hands back its
// output and exit code. The two cases that need an open window drive a QProcess directly on the
// offscreen platform, poll until the window reaches the wanted state, and only then send SIGTERM.
Run workout(const QStringList& arguments, const QProcessEnvironment& environment = without_display())
{
    return run_window_program(QStringLiteral(TOVRANE_WORKOUT_PATH), arguments, environment);
}

// Whether the process has a handler of its own for SIGTERM, as Linux shows
// it: bit SIGTERM - 1 of the caught-signals mask.
bool catches_sigterm(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    // The mask is hexadecimal. With SIGTERM as 15, a mask of 0000000000004000 shifted right by 14
    // leaves 1, so the signal is caught.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

}  // namespace

class WorkoutCommandLineTest : public QObject {
    Q_OBJECT

private slots:
    void help_and_version_need_no_display()
    {
        const Run help = workout({"--help"});
        QCOMPARE(help.exit_code, 0);
        QVERIFY2(help.out.startsWith("Usage: tovrane-workout [options] [PROGRAM]\n"), qPrintable(help.out));
        for (const char* said : {"--port", "--connect", "--interval", "--help", "--version",
                                 "~/.local/share/tovrane-workout/runs/"})
            QVERIFY2(help.out.contains(said), said);
        const Run version = workout({"--version"});
        QCOMPARE(version.out, QString("tovrane-workout " TOVRANE_VERSION "\n"));
    }

    // Qt Test runs the function of the same name without _data once for each row here. The second
    // column is only a fragment that the error line must contain.
    void usage_errors_exit_2_in_one_line_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("said");
        QTest::newRow("unknown option") << QStringList{"--bogus"} << "Unknown option 'bogus'.";
        QTest::newRow("two programs") << QStringList{"a.program", "b.program"} << "unexpected argument b.program";
        QTest::newRow("an empty port") << QStringList{"-p", ""} << "--port needs the name of a serial port";
        // One above the upper bound, so a limit that is off by one shows up here.
        QTest::newRow("an interval too long") << QStringList{"--interval", "86401"}
                                              << "--interval: '86401' is not a number of seconds from 0 to 86400";
        QTest::newRow("an interval that is no number") << QStringList{"--interval=fast"} << "--interval: 'fast'";
        QTest::newRow("one dash by mistake") << QStringList{"-interval", "5"} << "unknown option -interval";
        QTest::newRow("a desk of two lines") << QStringList{"--desk", "wall\n2"}
                                             << "--desk: a desk's name is one line of printable text";
        QTest::newRow("an empty desk") << QStringList{"--desk="} << "--desk: a desk's name is not empty";
        QTest::newRow("among Qt's options") << QStringList{"-platform", "offscreen", "--bogus"} << "Unknown option";
    }

    void usage_errors_exit_2_in_one_line()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, said);
        const Run run = workout(arguments);
        QCOMPARE(run.exit_code, 2);
        // Dropping empty parts removes the piece after the final newline, so the two left are the
        // error itself and the hint to --help.
        const QStringList lines = run.err.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].startsWith("tovrane-workout: ") && lines[0].contains(said), qPrintable(run.err));
        QCOMPARE(lines[1], QString("Try 'tovrane-workout --help'."));
    }

    // The window opens with them, on Qt's offscreen platform, and ends on SIGTERM as a signal ends it.
    void qt_s_options_and_an_attached_port_pass()
    {
        // Declared before the process, so it is destroyed after it and the folders outlast the
        // window using them.
        const QTemporaryDir own;
        QProcess window;
        window.setProcessEnvironment(with_own_folders(without_display(), own.path()));
        window.start(QStringLiteral(TOVRANE_WORKOUT_PATH),
                     {"-platform", "offscreen", "-title", "Bench", "-p/dev/ttyUSB0", "--interval", "0"});
        QVERIFY(window.waitForStarted(5000));
        // A SIGTERM before the window takes signals ends it as the default does: wait until it takes them.
        QVERIFY2(QTest::qWaitFor([&] { return catches_sigterm(window.processId()); }, 10000),
                 qPrintable(window.readAllStandardError()));
        // Here a timeout is the wanted result: a window that ends by itself within 1.5 seconds
        // fails the test.
        QVERIFY2(!window.waitForFinished(1500), qPrintable(window.readAllStandardError()));
        ::kill(static_cast<pid_t>(window.processId()), SIGTERM);
        QVERIFY(window.waitForFinished(5000));
        // A process killed by the signal's default action would be reported as CrashExit.
        // NormalExit with 128 + 15 = 143 shows that the program handled the signal and exited by
        // itself.
        QCOMPARE(window.exitStatus(), QProcess::NormalExit);
        QCOMPARE(window.exitCode(), 128 + SIGTERM);
        QCOMPARE(QString::fromLocal8Bit(window.readAllStandardError()), QString());
    }

    // What the window remembers goes into tovrane/tovrane-workout.conf of
    // the settings folder, and nothing else does: not a file under Qt's
    // "Unknown Organization" that the next window would not read.
    void the_window_keeps_its_settings_in_its_own_file()
    {
        const QTemporaryDir own;
        QProcess window;
        window.setProcessEnvironment(with_own_folders(without_display(), own.path()));
        window.start(QStringLiteral(TOVRANE_WORKOUT_PATH), {"-platform", "offscreen", "--climber", "Ana"});
        QVERIFY(window.waitForStarted(5000));
        const QString config = own.filePath("config");
        const QString own_file = config + "/tovrane/tovrane-workout.conf";
        // Opens the file afresh at each poll, and a file not yet there counts as not yet
        // remembered.
        auto remembered = [&] {
            QFile file(own_file);
            return file.open(QIODevice::ReadOnly) && file.readAll().contains("last=Ana");
        };
        // The result is held back until the window has been ended, since a failing check returns
        // from the test at once.
        const bool kept = QTest::qWaitFor(remembered, 5000);
        ::kill(static_cast<pid_t>(window.processId()), SIGTERM);
        QVERIFY(window.waitForFinished(5000));
        QVERIFY2(kept, qPrintable(window.readAllStandardError()));
        // Listed only after the process has ended, so files written while closing count too,
        // hidden ones included.
        QDirIterator files(config, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        QStringList found;
        while (files.hasNext())
            found.append(files.next());
        QCOMPARE(found, QStringList{own_file});
    }

    void without_a_display_one_line_says_how_to_give_one()
    {
        const Run run = workout({"-p", "/dev/null"});
        // The arguments are valid, so this is 1 and not the 2 of a usage error.
        QCOMPARE(run.exit_code, 1);
        QVERIFY2(run.err.startsWith("tovrane-workout: no display could be opened") && run.err.count('\n') == 1,
                 qPrintable(run.err));
    }
};

// Creates no GUI application, so the test itself runs without a display.
QTEST_GUILESS_MAIN(WorkoutCommandLineTest)
#include "workout_command_line_test.moc"
