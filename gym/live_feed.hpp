#pragma once

// The board's side of the shared server, on a thread of its own so that the
// window's thread never waits on it: it LISTENs for the desks' NOTIFY live,
// reads the live rows at each one and 2 s after the last read, the week's
// table at most every 5 s, and tells the window what it read, or that the
// server is lost. A lost server is tried again every 3 s.

#include "history/live.hpp"
#include "history/location.hpp"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMetaType>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QTimer>

#include <memory>
#include <vector>

class QSqlError;

namespace history {
class ServerLine;
}

namespace gym {

struct DeskState {
    QString desk;
    history::LiveRow row;
    qint64 updated_ms = 0;  // on this computer's clock: the read's time less the row's age on the server's
};

struct ClimberWeek {
    QString climber;
    int runs = 0;
    qint64 seconds = 0;
    double metres = 0;
};

struct BoardRead {
    std::vector<DeskState> desks;  // by desk name
    std::vector<ClimberWeek> week;  // by distance, the most first
};

class LiveFeed : public QObject {
    Q_OBJECT
public:
    explicit LiveFeed(const history::Location& location);
    ~LiveFeed() override;

    // On the feed's thread, once it has been moved there.
    void start();

    static constexpr int read_every_ms = 2000;  // after the last read: desks' NOTIFYs read sooner
    static constexpr int week_every_ms = 5000;
    static constexpr int retry_every_ms = 3000;

signals:
    void read(const gym::BoardRead& board);
    void lost(const QString& why);

private:
    void connect_to_server();
    void read_board();
    bool read_week(QSqlDatabase& db);
    void read_live_rows_soon();
    QString why_lost(const QSqlError& error) const;
    void lose(const QString& why);

    history::Location location_;
    QString connection_;
    std::unique_ptr<history::ServerLine> line_;  // each read given up after 5 s
    QTimer* timer_ = nullptr;
    bool connected_ = false;
    std::vector<ClimberWeek> week_;  // as last read
    QElapsedTimer week_read_;
    bool live_read_due_ = false;  // NOTIFYs that came together are one read
};

}  // namespace gym

Q_DECLARE_METATYPE(gym::BoardRead)
