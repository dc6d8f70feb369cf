#pragma once

// The line to a shared server, bounded. libpq waits as long as the server
// takes, and a server whose processes are stopped (or a router that holds the
// traffic) never answers: keepalives and timeouts cannot see it, since the
// server's kernel still acknowledges every byte. While a call is under way,
// a watch of its own shuts the connection's socket once `limit` has passed,
// which ends libpq's wait with an error. cut() does the same at once, for a
// program that is ending.

#include <chrono>
#include <functional>
#include <memory>

class QSqlDatabase;

namespace history {

class WorkQueue;

class ServerLine {
public:
    static constexpr std::chrono::milliseconds answer_limit{5000};

    explicit ServerLine(std::chrono::milliseconds limit = answer_limit);
    ~ServerLine();
    ServerLine(const ServerLine&) = delete;
    ServerLine& operator=(const ServerLine&) = delete;

    std::chrono::milliseconds limit() const { return limit_; }

    // The socket of the connection now open; -1 when none.
    void use(long long socket);

    // A call to the server, watched while it lives.
    class Call {
    public:
        explicit Call(ServerLine* line);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        ServerLine* line_;
    };

    // True when the last call was ended by the watch, or the line was cut.
    bool gave_up() const;

    // From any thread: the socket shut now, and every later one as soon as it
    // is used. Nothing more is waited for.
    void cut();
    bool is_cut() const;

private:
    void begin();
    void end();
    void watch();

    struct State;
    std::chrono::milliseconds limit_;
    std::unique_ptr<State> state_;
};

// The line watches the socket of `db`'s connection, when it is open to a
// PostgreSQL server; none otherwise.
void watch_socket_of(QSqlDatabase& db, ServerLine& line);

// A queue whose jobs talk to the server through `line`, ended for a window
// or a program that is going away: the jobs queued dropped but `closing`
// (which lets go of the thread's connections, on that thread), a moment for
// the job under way, then the line cut, then the thread let go if it still
// waits (on a connection, which libpq's connect_timeout ends). What was not
// sent stays unsent.
void end_within_a_second(WorkQueue& queue, ServerLine& line, std::function<void()> closing);

}  // namespace history
