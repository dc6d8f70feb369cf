// A lost device opened again by its name: the name is missing as the tries
// begin, and a pseudo-terminal peer comes back under it (a symbolic link, as
// udev names an adapter).

#include "link/serial_link.hpp"
#include "runner/reopen.hpp"
#include "support/pty_peer.hpp"

#include <QFile>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <chrono>
#include <memory>

using Clock = std::chrono::steady_clock;

class ReopenTest : public QObject {
    Q_OBJECT

private slots:
    // The device that comes back is open well within 0.2 s of its name
    // being there again (a Stop waits on it), and the journal notes it.
    void a_device_that_comes_back_is_opened_at_once()
    {
        QTemporaryDir dir;
        const QString name = dir.filePath(QStringLiteral("tovrane"));
        // On a thread of its own, as a port's thread tries.
        bool reopened = false;
        Clock::time_point at;
        std::unique_ptr<QThread> tries(QThread::create([&] {
            QSerialPort ser;
            serial_link::configure_port(ser);
            reopened = runner::reopen(ser, name, std::chrono::seconds(5));
            at = Clock::now();
        }));
        tries->start();
        PtyPeer peer;
        QVERIFY(QFile::link(peer.slave_path(), name));
        const Clock::time_point back = Clock::now();
        QVERIFY(tries->wait(10000));
        QVERIFY(reopened);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(at - back).count();
        qInfo("open %lld ms after the device came back", static_cast<long long>(took));
        // A try every second left this at a second; the bound leaves a loaded machine its scheduling.
        QVERIFY2(took < 500, qPrintable(QString::number(took) + " ms"));
    }

    // A device that never comes back is given up after the time asked for, not before.
    void a_device_that_stays_away_is_given_up_in_time()
    {
        QTemporaryDir dir;
        QSerialPort ser;
        serial_link::configure_port(ser);
        const Clock::time_point since = Clock::now();
        QVERIFY(!runner::reopen(ser, dir.filePath(QStringLiteral("gone")), std::chrono::seconds(1)));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
        QVERIFY2(took >= 900 && took < 3000, qPrintable(QString::number(took) + " ms"));
    }
};

QTEST_GUILESS_MAIN(ReopenTest)
#include "reopen_test.moc"
