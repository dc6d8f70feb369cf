#include "protocol/console.hpp"

#include "protocol/thread_aside.hpp"

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace protocol {

namespace {

OutputClosed output_closed = nullptr;

void check_output()
{
    if (std::cout)
        return;
    std::cout.clear();
    if (output_closed)
        output_closed();
}

struct Piece {
    bool diagnostic;  // standard error, not standard output
    bool rewritten;   // a status line: a newer one makes it needless
    std::string text;
};

void write_now(const Piece& piece)
{
    if (piece.diagnostic) {
        std::cerr << piece.text << std::flush;
        return;
    }
    std::cout << piece.text << std::flush;
    check_output();
}

// The pieces that wait for the writing thread of a ConsoleAside.
struct Waiting {
    std::mutex mutex;
    std::condition_variable came;
    std::condition_variable written;
    std::deque<Piece> pieces;
    bool writing = false;
    bool ending = false;
    std::thread writer;

    void write_all()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            came.wait(lock, [this] { return ending || !pieces.empty(); });
            if (pieces.empty())
                return;
            const Piece piece = std::move(pieces.front());
            pieces.pop_front();
            writing = true;
            lock.unlock();
            write_now(piece);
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
        const std::lock_guard lock(waiting->mutex);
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
    Waiting* const started = new Waiting;
    started->writer = thread_aside([started] { started->write_all(); });
    waiting = started;
}

ConsoleAside::~ConsoleAside()
{
    {
        const std::lock_guard lock(waiting->mutex);
        waiting->ending = true;
    }
    waiting->came.notify_one();
    waiting->writer.join();
    delete waiting;
    waiting = nullptr;
}

}  // namespace protocol

namespace protocol {

int usage_error(std::string_view program, std::string_view why)
{
    std::cerr << program << ": " << why << "\nTry '" << program << " --help'." << std::endl;
    return 2;
}

}  // namespace protocol
