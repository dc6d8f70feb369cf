/*
 * Bounds how long a call to the server may block, by shutting its socket from a second thread. A
 * Call sets a deadline when it is made and clears it when it is destroyed; watch() sleeps until
 * that deadline and, if it passes, shuts the socket last given to use(). The callers and the watch
 * share State under its one mutex. A connection must be handed over through watch_socket_of()
 * before its calls can be cut short.
 */
#include "history/server_line.hpp"

#include "history/work_queue.hpp"

#include <libpq-fe.h>

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QVariant>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace history {

namespace {

// Shuts both directions but does not close: the descriptor stays open for its owner to close, so
// its number cannot be reused meanwhile.
void shut(long long socket)
{
#ifdef _WIN32
    ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
#else
    ::shutdown(static_cast<int>(socket), SHUT_RDWR);
#endif
}

}  // namespace

struct ServerLine::State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    long long socket = -1;
    std::optional<std::chrono::steady_clock::time_point> due;  // while a call is under way
    bool gave_up = false;
    // Once set it stays set, unlike gave_up, which begin() sets anew for each call.
    bool cut = false;
    bool ending = false;
    std::thread watch;
};

ServerLine::ServerLine(std::chrono::milliseconds limit) : limit_(limit), state_(std::make_unique<State>())
{
    // Started in the body, once state_ exists, because watch() uses it at once.
    state_->watch = std::thread([this] { watch(); });
}

ServerLine::~ServerLine()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->ending = true;
    }
    state_->changed.notify_all();
    // The watch must have ended before the State it reads is destroyed.
    state_->watch.join();
}

void ServerLine::watch()
{
    std::unique_lock lock(state_->mutex);
    while (!state_->ending) {
        if (!state_->due) {
            state_->changed.wait(lock);
            continue;
        }
        // A timeout alone is not enough: while the lock was being taken back, the call may have
        // ended or a new one set a later deadline, so due is looked at again.
        if (state_->changed.wait_until(lock, *state_->due) == std::cv_status::timeout && state_->due
            && std::chrono::steady_clock::now() >= *state_->due) {
            state_->due.reset();
            state_->gave_up = true;
            if (state_->socket >= 0)
                shut(state_->socket);
        }
    }
}

void ServerLine::use(long long socket)
{
    std::lock_guard lock(state_->mutex);
    state_->socket = socket;
    if (state_->cut && socket >= 0)
        shut(socket);
}

void ServerLine::begin()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->gave_up = state_->cut;
        state_->due = std::chrono::steady_clock::now() + limit_;
    }
    state_->changed.notify_all();
}

void ServerLine::end()
{
    std::lock_guard lock(state_->mutex);
    // No notify is needed: the watch wakes at the old deadline, finds none or a later one, and
    // waits again.
    state_->due.reset();
}

bool ServerLine::gave_up() const
{
    std::lock_guard lock(state_->mutex);
    return state_->gave_up;
}

void ServerLine::cut()
{
    std::lock_guard lock(state_->mutex);
    state_->cut = true;
    state_->gave_up = true;
    if (state_->socket >= 0)
        shut(state_->socket);
}

bool ServerLine::is_cut() const
{
    std::lock_guard lock(state_->mutex);
    return state_->cut;
}

void end_within_a_second(WorkQueue& queue, ServerLine& line, std::function<void()> closing)
{
    // Dropping comes before posting, or closing would be dropped too, and posting before finish(),
    // after which the queue refuses jobs. The two waits add up to at most 700 ms; the cut between
    // them makes a job blocked on the socket fail, so that closing can still run.
    queue.drop_queued();
    queue.post(std::move(closing));
    if (queue.finish(std::chrono::milliseconds(300)))
        return;
    line.cut();
    if (!queue.finish(std::chrono::milliseconds(400)))
        queue.leave();
}

// A null line is allowed and leaves the call unwatched.
ServerLine::Call::Call(ServerLine* line) : line_(line)
{
    if (line_)
        line_->begin();
}

ServerLine::Call::~Call()
{
    if (line_)
        line_->end();
}

void watch_socket_of(QSqlDatabase& db, ServerLine& line)
{
    long long socket = -1;
    // QPSQL hands its PGconn* over under the struct's own name.
    const QVariant handle = db.isOpen() ? db.driver()->handle() : QVariant();
    // The type name is checked before the cast, since another driver's handle is a different type;
    // an invalid QVariant matches neither name and leaves the socket at -1.
    if (qstrcmp(handle.typeName(), "pg_conn*") == 0 || qstrcmp(handle.typeName(), "PGconn*") == 0)
        if (PGconn* connection = *static_cast<PGconn* const*>(handle.data()))
            socket = PQsocket(connection);
    line.use(socket);
}

}  // namespace history
