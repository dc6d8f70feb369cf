#pragma once

// A desk's live row: what its wall is doing right now, on the gym's shared
// server, for the hall's board (tovrane-gym). One row a desk, keyed by the
// desk's role on the server (session_user), written at each step, sample,
// press and end, each write followed by NOTIFY live. The row is written on
// a thread of its own: a server that is down or slow never holds the port's
// or a window's thread, and an update that cannot go out is dropped, the
// next one taking its place. While a run is under way its row is written
// again at least every live_heartbeat, so that the board tells a desk that
// went silent (a cut link, a desk that died) from one whose run only waits.

#include "history/history.hpp"
#include "history/location.hpp"
#include "runner/program_runner.hpp"
#include "workout/program.hpp"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

namespace history {

// The channel the board LISTENs on.
inline constexpr const char* live_channel = "live";

// The longest a run under way leaves its row unwritten. The board reads
// every 2 s: a row it sees older than 10 s is a desk not heard from.
inline constexpr std::chrono::seconds live_heartbeat{3};

// What a wall is doing, as its tile shows it.
struct LiveRow {
    QString climber;
    QString program;  // the program's name, as the history keeps it
    QString state;    // running, paused, stopping, ended, device lost, failed
    QString outcome;  // once ended: the run's outcome word (finished, stopped...)
    int step = 0;     // from 1
    int steps = 0;
    QString step_label;
    long step_left_s = 0;
    long program_left_s = 0;
    long program_s = 0;  // the whole program, for the bar of its progress
    int target_speed = 0;
    int target_angle = 0;
    std::optional<double> speed;  // the last reading, m/min
    double distance_m = 0;        // climbed so far
};

// The live table, its row-level security and its policies, as the owner's
// migration of the shared history makes them.
QStringList live_table_statements();
// Those statements, unless the table is there already (made on its own);
// within the caller's transaction. Throws HistoryError.
void make_live_table_unless_there(QSqlDatabase& db);

// The same, made once on a
// PostgreSQL history by a role that may make tables; nothing on SQLite,
// which has no board. Throws HistoryError with the server's words.
void prepare_live_table(QSqlDatabase& db);

// Sends the newest row given to it, on a thread of its own, and the last
// one again every live_heartbeat while its run is under way, its clocks run
// on as the desk's do. A server that refuses the row for good (a history
// set up before the live table, a role not granted it) is said once through
// `say`, on the sender's thread, and not tried again until the next run.
class LivePublisher {
public:
    explicit LivePublisher(const Location& location, Say say = {});
    // What is still waiting (a run's end) is given at most half a second to
    // go out; `say` is not told after this returns.
    ~LivePublisher();
    LivePublisher(const LivePublisher&) = delete;
    LivePublisher& operator=(const LivePublisher&) = delete;

    // A new run: a server that refused the last one's rows is tried again.
    void run_began();
    // Never waits on the server: the row replaces one not yet sent.
    void publish(const LiveRow& row);

    struct Mailbox;

private:
    std::shared_ptr<Mailbox> mailbox_;
};

// A run's events turned into its live row and published; what the person
// at the desk is shown goes on to `shown`, when there is one, unchanged.
// Made as its run begins (it tells the publisher so).
class LiveObserver : public runner::Observer {
public:
    LiveObserver(LivePublisher& publisher, const QString& climber, const QString& program,
                 runner::Observer* shown = nullptr);

    void step_began(std::size_t k, const workout::Program& program, const runner::Progress& progress) override;
    void sampled(const runner::Sample& sample) override;
    void progress(const runner::Progress& progress) override;
    void plan_changed(const workout::Program& program) override;
    void said(const std::string& line) override;
    void stopping(runner::Outcome outcome) override;
    void ended(const runner::Ending& ending) override;

private:
    void take_step(std::size_t k);
    void publish();

    LivePublisher& publisher_;
    runner::Observer* shown_;
    workout::Program program_;
    LiveRow row_;
    std::optional<double> last_length_;
};

// The state's word for an ended run: "ended" for an end the run meant or a
// person asked for, "device lost", or "failed".
QString ended_state(runner::Outcome outcome);

}  // namespace history
