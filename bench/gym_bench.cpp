// From a desk's step change to the board's tile: a desk publishes 100 step
// changes through its live row, and the board, offscreen in this process,
// shows each; the time from the publish to the tile's new text. Then the
// board's CPU over 10 s with 12 desks on it, idle. Against a PostgreSQL
// server of the benchmark's own, on its Unix socket; then the same changes
// again with the server, the desk and the board on hosts of their own
// (network namespaces joined by vde_switch, as root), 300 ms +- 50 ms apart
// each way, the server on TCP with TLS.
//   build/bench/tovrane-gym-bench [CHANGES]

#include "gym/board_window.hpp"
#include "history/database.hpp"
#include "history/live.hpp"
#include "support/net_hall.hpp"
#include "support/pg_server.hpp"
#include "support/tls_pg_server.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

QLabel* value_of(gym::BoardWindow& board, const QString& desk, const QString& description)
{
    for (gym::DeskTile* tile : board.findChildren<gym::DeskTile*>())
        if (tile->accessibleName() == QStringLiteral("Wall ") + desk)
            for (QLabel* label : tile->findChildren<QLabel*>())
                if (label->accessibleDescription() == description)
                    return label;
    return nullptr;
}

double cpu_seconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The event loop left to itself, as the board's is on the hall's screen.
void spin_for(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The changes in a row, each published once the one before it shows; the
// time of each from its publish to the tile's new text, sorted, or empty
// when one never came.
std::vector<double> time_step_changes(gym::BoardWindow& board, history::LiveObserver& run, int changes)
{
    workout::Program program;
    for (int k = 0; k < changes; ++k)
        program.steps.push_back({k + 1, 10L * k, 10, 10, 10, true, true, "", 0, 0});
    program.total_seconds = 10L * changes;
    std::vector<double> latencies_ms;
    for (int k = 0; k < changes; ++k) {
        const QString expected = QStringLiteral("step %1 of %2").arg(k + 1).arg(changes);
        QElapsedTimer timer;
        timer.start();
        run.step_began(std::size_t(k), program, {std::size_t(k), 10, 10L * (changes - k), false, 0, 0, 0, false});
        for (;;) {
            const QLabel* step = value_of(board, QStringLiteral("tovrane"), QStringLiteral("Step"));
            if (step && step->text() == expected)
                break;
            if (timer.elapsed() > 60'000) {
                std::fprintf(stderr, "gym-bench: step %d never reached the tile\n", k + 1);
                return {};
            }
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        }
        latencies_ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(latencies_ms.begin(), latencies_ms.end());
    return latencies_ms;
}

void print_changes(const char* where, const std::vector<double>& latencies_ms)
{
    std::printf("desk's step change to the tile, %zu changes, %s: median %.1f ms, worst %.1f ms\n",
                latencies_ms.size(), where, latencies_ms[latencies_ms.size() / 2], latencies_ms.back());
}

// The same changes with the server, the desk and the board on hosts of their
// own, 300 ms +- 50 ms apart each way. The cluster is served on TCP with TLS
// from then on.
int time_through_delayed_links(test_support::PgServer& server, int changes)
{
    const char* const where = "hosts 300 ms +- 50 ms apart (namespaces, vde_switch, wirefilter, TLS)";
    if (const QString why = test_support::NetHall::why_namespaces_cannot_be_made(); !why.isEmpty()) {
        std::printf("desk's step change to the tile, %s: not measured: %s\n", where, qPrintable(why));
        return 0;
    }
    using test_support::NetHall;
    NetHall hall;
    const QString address = hall.add_host(QStringLiteral("server"), 1);
    hall.add_host(QStringLiteral("desk"), 2);
    hall.add_host(QStringLiteral("board"), 3);
    test_support::TlsPgServer tls(server, hall, QStringLiteral("server"), address);
    const history::Location location = history::parse_location(
        QStringLiteral("postgresql://%1@%2/gym?sslmode=verify-full&sslrootcert=%3")
            .arg(QLatin1String(test_support::PgServer::superuser), address, tls.authority()));
    // The board's and the publisher's threads are made inside their hosts and stay there.
    std::unique_ptr<gym::BoardWindow> board;
    {
        NetHall::Inside inside(hall, QStringLiteral("board"));
        board = std::make_unique<gym::BoardWindow>(location);
    }
    board->resize(1920, 1080);
    board->show();
    std::unique_ptr<history::LivePublisher> publisher;
    {
        NetHall::Inside inside(hall, QStringLiteral("desk"));
        publisher = std::make_unique<history::LivePublisher>(location);
    }
    history::LiveObserver run(*publisher, QStringLiteral("Mira"), QStringLiteral("delayed.program"));
    // One change first, not timed, before the delay: the board and the desk
    // connect, as a gym's do before its network gets busy (through it, the
    // 5 s they give a connection is often not enough).
    if (time_step_changes(*board, run, 1).empty())
        return 1;
    hall.delay_every_link(300, 50);
    const std::vector<double> latencies_ms = time_step_changes(*board, run, changes);
    if (latencies_ms.empty())
        return 1;
    print_changes(where, latencies_ms);
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int changes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    qputenv("PGPASSWORD", test_support::PgServer::password_of_superuser);
    test_support::PgServer server;
    server.create_database(QStringLiteral("gym"));
    const QString owner = QLatin1String(test_support::PgServer::superuser);
    {
        history::Database runs(history::parse_location(server.url(QStringLiteral("gym"), owner)));
    }
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("setup"));
        db.setHostName(server.socket_folder());
        db.setDatabaseName(QStringLiteral("gym"));
        db.setUserName(owner);
        if (!db.open()) {
            std::fprintf(stderr, "gym-bench: %s\n", qPrintable(db.lastError().text()));
            return 1;
        }
        history::prepare_live_table(db);
        // Eleven more desks, for the board's CPU with 12 tiles.
        for (int desk = 2; desk <= 12; ++desk)
            QSqlQuery(db).exec(QStringLiteral(
                "INSERT INTO live (desk, climber, program, state, outcome, step, steps, step_label, step_left_s, "
                "program_left_s, program_s, target_speed, target_angle, speed, distance_m) VALUES ('wall_%1', "
                "'Climber %1', 'p', 'running', '', 1, 3, 'push', 600, 1800, 1800, 12, 10, 12.0, 3.5)")
                                   .arg(desk, 2, 10, QLatin1Char('0')));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("setup"));

    {
        gym::BoardWindow board(history::parse_location(server.url(QStringLiteral("gym"), owner)));
        board.resize(1920, 1080);
        board.show();
        history::LivePublisher publisher(history::parse_location(server.url(QStringLiteral("gym"), owner)));
        history::LiveObserver run(publisher, QStringLiteral("Mira"), QStringLiteral("bench.program"));
        const std::vector<double> latencies_ms = time_step_changes(board, run, changes);
        if (latencies_ms.empty())
            return 1;
        print_changes("on the loopback", latencies_ms);

        spin_for(1000);
        const double before = cpu_seconds();
        spin_for(10'000);
        std::printf("board with %lld desks, idle: %.1f %% of one core over 10 s\n",
                    static_cast<long long>(board.findChildren<gym::DeskTile*>().size()),
                    (cpu_seconds() - before) * 100 / 10);
    }
    try {
        return time_through_delayed_links(server, changes);
    } catch (const std::runtime_error& error) {
        std::fprintf(stderr, "gym-bench: %s\n", error.what());
        return 1;
    }
}
