// tovrane-panel's command line, run as a process of its own.

#include "support/send_signal.hpp"
#include "support/window_process.hpp"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

Run panel(const QStringList& arguments, const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    return run_window_program(QStringLiteral(TOVRANE_PANEL_PATH), arguments, environment);
}

}  // namespace

class PanelCommandLineTest : public QObject {
    Q_OBJECT

private slots:
    void help_and_version_answer_on_standard_output_without_a_display()
    {
        const QProcessEnvironment no_display = without_display();
        const Run help = panel({"--help"}, no_display);
        QCOMPARE(help.exit_code, 0);
        QVERIFY2(help.out.contains("--port <NAME>") && help.out.contains("--connect") && help.out.startsWith("Usage: tovrane-panel [options]\n"),
                 qPrintable(help.out));
        QCOMPARE(help.err, QString());
        const Run version = panel({"--version"}, no_display);
        QCOMPARE(version.exit_code, 0);
        QCOMPARE(version.out, QString("tovrane-panel " TOVRANE_VERSION "\n"));
    }

    void usage_errors_exit_2_before_a_window_opens_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("unknown option") << QStringList{"--bogus"};
        QTest::newRow("port without its name") << QStringList{"--port"};
        QTest::newRow("a stray argument") << QStringList{"COM3"};
        QTest::newRow("port with an empty name") << QStringList{"-p", ""};
        QTest::newRow("with Qt's own options") << QStringList{"-platform", "offscreen", "--bogus"};
        // One dash by mistake would make them Qt's, passed on without a word.
        for (const char* word : {"-port", "-connect", "-journal", "-help", "-version"})
            QTest::newRow(word) << QStringList{word, "X"};
    }

    // Without a display too: nothing asks the window system before the check.
    void usage_errors_exit_2_before_a_window_opens()
    {
        QFETCH(QStringList, arguments);
        const Run run = panel(arguments, without_display());
        QCOMPARE(run.exit_code, 2);
        QCOMPARE(run.out, QString());
        const QStringList lines = run.err.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].startsWith("tovrane-panel: "), qPrintable(run.err));
        QCOMPARE(lines[1], QString("Try 'tovrane-panel --help'."));
    }

    // A climb record given as the journal by mistake: refused before any
    // window, and left exactly as it was.
    void a_file_that_is_no_journal_is_refused_and_left_alone()
    {
        QTemporaryDir dir;
        const QString record = dir.filePath("climb.csv");
        const QByteArray rows = "time,speed_m_min,length_m\n2026-12-16T10:00:00.000Z,12.0,1.0\n";
        QFile file(record);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(rows) == rows.size());
        file.close();
        const Run run = panel({"--journal", record}, without_display());
        QCOMPARE(run.exit_code, 2);
        QVERIFY2(run.err.startsWith("tovrane-panel: the journal \"" + record + "\": its first line is not"),
                 qPrintable(run.err));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), rows);
    }

    // Every option with one dash that is not the panel's own is Qt's, and reaches Qt.
    void qt_s_own_options_pass_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("-platform") << QStringList{"-platform", "offscreen", "--version"};
        QTest::newRow("-title, -name and a flag") << QStringList{"-title", "Bench", "-name", "panel", "-reverse", "-v"};
        QTest::newRow("-p among them") << QStringList{"-dialogs", "xp", "-p", "/dev/ttyUSB0", "--version"};
    }

    void qt_s_own_options_pass()
    {
        QFETCH(QStringList, arguments);
        const Run run = panel(arguments, without_display());
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exit_code, 0);
        QCOMPARE(run.out, QString("tovrane-panel " TOVRANE_VERSION "\n"));
    }

    void qt_acts_on_its_options_and_a_signal_closes_the_journal_data()
    {
        QTest::addColumn<int>("signal_number");
        QTest::addColumn<int>("exit_code");
        QTest::newRow("SIGTERM") << int(SIGTERM) << 143;
        QTest::newRow("SIGINT, Ctrl+C") << int(SIGINT) << 130;
        QTest::newRow("SIGHUP, the terminal gone") << int(SIGHUP) << 129;
    }

    // With no display in the environment, the window opens only if -platform
    // reached Qt; -p/dev/null is the port as typed, which --connect tries;
    // SIGTERM, SIGINT or SIGHUP ends the panel with a close line in its journal.
    void qt_acts_on_its_options_and_a_signal_closes_the_journal()
    {
        QFETCH(int, signal_number);
        QFETCH(int, exit_code);
        QTemporaryDir dir;
        const QString journal = dir.filePath("journal.csv");
        QProcess process;
        process.setProcessEnvironment(without_display());
        process.start(QStringLiteral(TOVRANE_PANEL_PATH),
                      {"-platform", "offscreen", "-title", "Bench", "-p/dev/null", "--connect", "--journal", journal});
        QVERIFY(process.waitForStarted(5000));
        auto journaled = [&] {
            QFile file(journal);
            return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
        };
        // The failed Connect is in the journal: the window is up and its actions ran.
        QTRY_VERIFY_WITH_TIMEOUT(journaled().contains(",connect,"), 10000);
        send_signal(process, signal_number);
        QVERIFY(process.waitForFinished(5000));
        QCOMPARE(process.exitCode(), exit_code);
        const QString err = QString::fromLocal8Bit(process.readAllStandardError());
        QVERIFY2(err.contains("connect: cannot open serial port \"/dev/null\": not a serial port"), qPrintable(err));
        const QStringList lines = journaled().split('\n', Qt::SkipEmptyParts);
        QVERIFY2(lines.last().endsWith(",tovrane-panel,close,,,ok"), qPrintable(lines.join('\n')));
    }

    void without_a_display_one_line_says_how_to_give_one()
    {
        const Run run = panel({"-p", "/dev/null"}, without_display());
        QCOMPARE(run.exit_code, 1);
        QCOMPARE(run.out, QString());
        QVERIFY2(run.err.startsWith("tovrane-panel: no display could be opened (DISPLAY is not set)")
                     && run.err.contains("xvfb-run") && run.err.count('\n') == 1,
                 qPrintable(run.err));
    }
};

QTEST_GUILESS_MAIN(PanelCommandLineTest)
#include "panel_command_line_test.moc"
