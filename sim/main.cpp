// tovrane-sim: a simulated climbing-machine controller on a pseudo-terminal.
// The panel opens the device it names as it would open a real serial port.

#include "protocol/console.hpp"
#include "sim/framer.hpp"
#include "sim/machine.hpp"
#include "sim/options.hpp"
#include "sim/pacing.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <ctime>
#include <thread>

namespace {

volatile sig_atomic_t stop_requested = 0;

void request_stop(int)
{
    stop_requested = 1;
}

void install_stop_handlers()
{
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: poll() must return so the loop can end
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

std::string hex(const protocol::Frame& bytes)
{
    std::ostringstream text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02x", bytes[i]);
        text << (i ? " " : "") << byte;
    }
    return text.str();
}

void log(const std::string& line)
{
    std::cout << line << std::endl;
}

const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

// When a frame came: milliseconds since the simulator started, and the wall
// clock, so that a technician sees when Stop arrived.
std::string stamp()
{
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[48];
    std::snprintf(text, sizeof text, "%8lld ms  %02d:%02d:%02d.%03lld  ", static_cast<long long>(since.count()),
                  local.tm_hour, local.tm_min, local.tm_sec, static_cast<long long>(ms));
    return text;
}

class Controller {
public:
    Controller(int line, const sim::Options& options)
        : line_(line), options_(options), pacing_{options.paced, options.baud, options.chunk_ms}
    {
    }

    void on_frame(const protocol::Frame& frame)
    {
        catch_up();
        sim::Outcome outcome = sim::handle_frame(machine_, frame);
        ++frames_;
        std::string entry = stamp() + hex(frame) + "  " + outcome.meaning;
        if (outcome.reply.empty() || options_.silent) {
            log(entry + (outcome.reply.empty() ? "" : " (silent: no answer)"));
        } else {
            if (options_.short_replies)
                outcome.reply.resize(std::min<std::size_t>(outcome.reply.size(), 3));
            log(entry + "  -> " + hex(outcome.reply));
            if (options_.delay_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(options_.delay_ms));
            protocol::Frame bytes = outcome.reply;
            const protocol::Frame flood = flood_bytes();
            bytes.insert(bytes.end(), flood.begin(), flood.end());
            sim::write_paced(line_, bytes, pacing_);
        }
        if (options_.hangup_after && frames_ >= *options_.hangup_after) {
            log("hanging up after " + std::to_string(frames_) + " frames");
            hung_up_ = true;
        }
    }

    void on_drop(const protocol::Frame& bytes, const std::string& why)
    {
        log(stamp() + hex(bytes) + "  " + why + ": dropped " + hex({bytes[0]}));
    }

    bool hung_up() const { return hung_up_; }

private:
    void catch_up()
    {
        const auto now = std::chrono::steady_clock::now();
        sim::advance(machine_, std::chrono::duration<double>(now - last_).count());
        last_ = now;
    }

    protocol::Frame flood_bytes() const
    {
        protocol::Frame bytes(static_cast<std::size_t>(options_.flood));
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<protocol::Byte>(i);
        return bytes;
    }

    int line_;
    const sim::Options& options_;
    sim::Pacing pacing_;
    sim::Machine machine_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    int frames_ = 0;
    bool hung_up_ = false;
};

}  // namespace

int main(int argc, char* argv[])
{
    sim::Options options;
    try {
        options = sim::parse_options(argc, argv);
    } catch (const std::invalid_argument& bad) {
        return protocol::usage_error("tovrane-sim", bad.what());
    }
    if (options.help) {
        std::cout << sim::usage << std::flush;
        return 0;
    }
    if (options.version) {
        std::cout << "tovrane-sim " TOVRANE_VERSION << std::endl;
        return 0;
    }

    int master = -1;
    int slave = -1;  // kept open so the line survives the panel closing and reopening it
    char device[256];
    termios raw{};
    cfmakeraw(&raw);
    cfsetspeed(&raw, B9600);
    if (openpty(&master, &slave, device, &raw, nullptr) != 0) {
        std::cerr << "tovrane-sim: cannot open a pseudo-terminal: " << std::strerror(errno) << std::endl;
        return 1;
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    // A link left by a simulator that was killed points at a device that is
    // gone: it is replaced. Anything else at that path is left alone.
    struct stat target {};
    struct stat link {};
    if (!options.link.empty() && lstat(options.link.c_str(), &link) == 0 && S_ISLNK(link.st_mode)
        && stat(options.link.c_str(), &target) != 0 && errno == ENOENT)
        unlink(options.link.c_str());
    if (!options.link.empty() && symlink(device, options.link.c_str()) != 0) {
        std::cerr << "tovrane-sim: cannot make the link " << options.link << ": " << std::strerror(errno) << std::endl;
        return 1;
    }
    install_stop_handlers();
    if (options.link.empty())
        log(std::string("tovrane-sim: type ") + device + " into the port field");
    else
        log("tovrane-sim: type " + options.link + " into the port field (a link to " + device + ")");
    log("tovrane-sim: replies " + sim::describe({options.paced, options.baud, options.chunk_ms}));

    Controller controller(master, options);
    sim::Framer framer([&](const protocol::Frame& frame) { controller.on_frame(frame); },
                       [&](const protocol::Frame& bytes, const std::string& why) { controller.on_drop(bytes, why); });

    constexpr int unfinished_frame_ms = 200;
    while (!stop_requested && !controller.hung_up()) {
        pollfd line{master, POLLIN, 0};
        const int ready = poll(&line, 1, framer.pending() ? unfinished_frame_ms : -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            framer.expire();
            continue;
        }
        protocol::Byte chunk[256];
        const ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::cerr << "tovrane-sim: reading the line failed: " << std::strerror(errno) << std::endl;
            break;
        }
        for (ssize_t i = 0; i < n && !controller.hung_up(); ++i)
            framer.feed(chunk[i]);
    }

    if (controller.hung_up()) {
        // Closing the master flushes what the panel has not read yet; give it
        // the time of one exchange to read its last reply first.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }
    ::close(master);
    ::close(slave);
    if (!options.link.empty())
        unlink(options.link.c_str());
    if (stop_requested)
        log("tovrane-sim: stopped");
    return 0;
}
