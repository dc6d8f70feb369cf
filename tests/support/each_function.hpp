#pragma once

// A test binary whose functions (and each row of their data) run each in a
// process of their own, the binary itself started again with the case's
// name: one that throws, crashes or hangs fails alone, and the others still
// run. Up to `jobs` run
// side by side, for suites whose cases are independent (each its own
// pseudo-terminal and folders). Each function's output is printed whole
// once it ends. Started with arguments (a function's name, QtTest's
// options), the binary runs as QtTest runs it.
//   TOVRANE_TEST_EACH_FUNCTION(Class, QApplication or QCoreApplication, jobs)

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <cstdio>
#include <list>
#include <memory>

namespace each_function {

// The binary's test cases as QtTest names them on its command line: a
// function, or a function and one row of its data ("function:row"), so that
// the rows of one function run side by side too.
inline QStringList cases_of(const QString& binary, const QString& test_class)
{
    QProcess listing;
    listing.start(binary, {QStringLiteral("-datatags")});
    if (!listing.waitForFinished(60000) || listing.exitCode() != 0)
        return {};
    QStringList cases;
    const QString prefix = test_class + QLatin1Char(' ');
    for (const QString& line : QString::fromLocal8Bit(listing.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        if (!line.startsWith(prefix))
            continue;
        const QString rest = line.mid(prefix.size());
        const qsizetype space = rest.indexOf(QLatin1Char(' '));
        cases << (space < 0 ? rest : rest.left(space) + QLatin1Char(':') + rest.mid(space + 1));
    }
    return cases;
}

// Each case's process; one still running after `longest_ms` is killed and
// fails. Returns how many cases failed.
inline int run_each(const QString& binary, const QStringList& cases, int jobs, int longest_ms = 280000)
{
    struct Running {
        QString function;
        std::unique_ptr<QProcess> process;
        QElapsedTimer since;
    };
    std::list<Running> running;
    int next = 0, failed = 0;
    QStringList failures;
    while (next < cases.size() || !running.empty()) {
        while (next < cases.size() && static_cast<int>(running.size()) < jobs) {
            Running started{cases.at(next++), std::make_unique<QProcess>(), {}};
            started.process->setProcessChannelMode(QProcess::MergedChannels);
            started.process->start(binary, {started.function});
            started.since.start();
            running.push_back(std::move(started));
        }
        for (auto it = running.begin(); it != running.end();) {
            QProcess& process = *it->process;
            process.waitForFinished(20);
            const bool over = process.state() == QProcess::NotRunning;
            if (!over && it->since.elapsed() < longest_ms) {
                ++it;
                continue;
            }
            QString verdict;
            if (!over) {
                process.kill();
                process.waitForFinished(5000);
                verdict = QStringLiteral("killed after %1 ms").arg(it->since.elapsed());
            } else if (process.exitStatus() != QProcess::NormalExit) {
                verdict = QStringLiteral("crashed: ") + process.errorString();
            } else if (process.exitCode() != 0) {
                verdict = QStringLiteral("failed");
            }
            const QByteArray output = process.readAll();
            std::fwrite(output.constData(), 1, static_cast<std::size_t>(output.size()), stdout);
            std::printf("== %s: %s (%lld ms)\n", qPrintable(it->function), verdict.isEmpty() ? "passed" : qPrintable(verdict),
                        static_cast<long long>(it->since.elapsed()));
            std::fflush(stdout);
            if (!verdict.isEmpty()) {
                ++failed;
                failures << it->function + QStringLiteral(": ") + verdict;
            }
            it = running.erase(it);
        }
    }
    std::printf("== %d of %lld cases failed%s%s\n", failed, static_cast<long long>(cases.size()),
                failures.isEmpty() ? "" : ": ", qPrintable(failures.join(QStringLiteral("; "))));
    return failed;
}

}  // namespace each_function

#define TOVRANE_TEST_EACH_FUNCTION(TestObject, Application, jobs)                                         \
    int main(int argc, char* argv[])                                                                   \
    {                                                                                                  \
        Application app(argc, argv);                                                                   \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                       \
        TestObject test;                                                                               \
        QTEST_SET_MAIN_SOURCE_PATH                                                                     \
        if (argc > 1)                                                                                  \
            return QTest::qExec(&test, argc, argv);                                                    \
        const QString binary = QCoreApplication::applicationFilePath();                                \
        const QStringList cases                                                                        \
            = each_function::cases_of(binary, QString::fromLatin1(test.metaObject()->className()));    \
        if (cases.isEmpty())                                                                           \
            return 1;                                                                                  \
        return each_function::run_each(binary, cases, jobs) == 0 ? 0 : 1;                              \
    }
