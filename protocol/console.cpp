#include "protocol/console.hpp"

#include "protocol/thread_aside.hpp"

#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace protocol {

namespace {

OutputClosed output_closed = nullptr;

// Through stdio, not iostream: the panel links this, and the standard streams'
// set-up would be a start-up cost of its own. True when it all went out.
bool write_out(std::FILE* stream, std::string_view text)
{
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    const bool flushed = std::fflush(stream) == 0;
    if (written && flushed)
        return true;
    std::clearerr(stream);
    return false;
}

struct Piece {
    bool diagnostic;  // standard error, not standard output
    bool rewritten;   // a status line: a newer one makes it needless
    std::string text;
};

void write_now(const Piece& piece)
{
    if (piece.diagnostic) {
        write_out(stderr, piece.text);
        return;
    }
    if (!write_out(stdout, piece.text) && output_closed)
        output_closed();
}

// The writing thread's way: straight to the descriptor, past stdio. A
// terminal held by Ctrl+S blocks the write; had it gone through stdio, the
// stream's buffer would hold the text and its lock be taken, and the
// process's exit, which flushes every stream, would block on it too.
bool write_descriptor(int fd, std::string_view text)
{
    while (!text.empty()) {
#ifdef _WIN32
        const int n = ::_write(fd, text.data(), static_cast<unsigned>(text.size()));
#else
        const ssize_t n = ::write(fd, text.data(), text.size());
#endif
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void write_aside(const Piece& piece)
{
    if (piece.diagnostic) {
        write_descriptor(2, piece.text);
        return;
    }
    if (!write_descriptor(1, piece.text) && output_closed)
        output_closed();
}

// How long the end of a ConsoleAside waits for what it holds to be written.
// A terminal held longer (Ctrl+S) must not keep the program from ending: the
// machine's Stop has gone out, and the lines still waiting are dropped.
constexpr std::chrono::seconds longest_end{1};

// The pieces that wait for the writing thread of a ConsoleAside.
struct Waiting {
    std::mutex mutex;
    std::condition_variable came;
    std::condition_variable written;
    std::deque<Piece> pieces;
    bool writing = false;
    bool ending = false;
    bool ended = false;  // the writer has returned
    std::thread writer;

    void write_all()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            came.wait(lock, [this] { return ending || !pieces.empty(); });
            if (pieces.empty()) {
                ended = true;
                written.notify_all();
                return;
            }
            const Piece piece = std::move(pieces.front());
            pieces.pop_front();
            writing = true;
            lock.unlock();
            write_aside(piece);
            lock.lock();
            writing = false;
            if (pieces.empty())
                written.notify_all();
        }
    }
};

Waiting* waiting = nullptr;

void put(Piece piece)
{
    if (!waiting) {
        write_now(piece);
        return;
    }
    {
        std::unique_lock lock(waiting->mutex);
        if (waiting->ended) {  // a writer left on a held terminal, released since
            lock.unlock();
            write_now(piece);
            return;
        }
        std::deque<Piece>& pieces = waiting->pieces;
        if (piece.rewritten && !pieces.empty() && pieces.back().rewritten)
            pieces.back() = std::move(piece);
        else
            pieces.push_back(std::move(piece));
    }
    waiting->came.notify_one();
}

}  // namespace

void print_line(std::string_view line)
{
    put({false, false, std::string(line) + '\n'});
}

void print_text(std::string_view text)
{
    put({false, true, std::string(text)});
}

void on_output_closed(OutputClosed handler)
{
    output_closed = handler;
}

void print_diagnostic(std::string_view line)
{
    put({true, false, std::string(line) + '\n'});
}

bool wait_for_console(std::chrono::milliseconds at_most)
{
    if (!waiting)
        return true;
    std::unique_lock lock(waiting->mutex);
    return waiting->written.wait_for(lock, at_most, [] { return waiting->pieces.empty() && !waiting->writing; });
}

ConsoleAside::ConsoleAside()
{
    // What stdio holds goes first: the writer bypasses it.
    std::fflush(stdout);
    Waiting* const started = new Waiting;
    started->writer = thread_aside([started] { started->write_all(); });
    waiting = started;
}

ConsoleAside::~ConsoleAside()
{
    std::unique_lock lock(waiting->mutex);
    waiting->ending = true;
    waiting->came.notify_one();
    if (waiting->written.wait_for(lock, longest_end, [] { return waiting->ended; })) {
        lock.unlock();
        waiting->writer.join();
        delete waiting;
        waiting = nullptr;
        return;
    }
    // Held past the wait: the writer is left blocked on the terminal and ends
    // with the process. What it holds stays with it (a terminal released
    // before the exit still gets it), and so do lines printed from here on,
    // which would otherwise block their caller on the same terminal.
    lock.unlock();
    waiting->writer.detach();
}

}  // namespace protocol

namespace protocol {

int usage_error(std::string_view program, std::string_view why)
{
    write_out(stderr, std::string(program) + ": " + std::string(why) + "\nTry '" + std::string(program) + " --help'.\n");
    return 2;
}

}  // namespace protocol
