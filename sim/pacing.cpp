#include "sim/pacing.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int bits_per_byte = 10;  // start bit, 8 data bits, stop bit

bool write_all(int fd, const protocol::Byte* bytes, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool write_paced(int fd, const protocol::Frame& bytes, const Pacing& pacing)
{
    if (!pacing.paced || bytes.empty())
        return write_all(fd, bytes.data(), bytes.size());
    const auto byte_time = std::chrono::duration<double>(static_cast<double>(bits_per_byte) / pacing.baud);
    const auto chunk = std::chrono::milliseconds(pacing.chunk_ms);
    const Clock::time_point start = Clock::now();
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // The byte is on the far side once its last bit is; an adapter passes
        // it on at its next tick.
        auto due = start + std::chrono::duration_cast<Clock::duration>(byte_time * static_cast<double>(sent + 1));
        if (pacing.chunk_ms > 0)
            due = start + chunk * ((due - start + chunk - Clock::duration(1)) / chunk);
        std::this_thread::sleep_until(due);
        // With an adapter, everything in by its tick; without, whatever came
        // while this thread slept past the byte's time.
        const Clock::time_point until = pacing.chunk_ms > 0 ? due : Clock::now();
        std::size_t ready = sent + 1;
        while (ready < bytes.size()
               && start + std::chrono::duration_cast<Clock::duration>(byte_time * static_cast<double>(ready + 1))
                   <= until)
            ++ready;
        if (!write_all(fd, bytes.data() + sent, ready - sent))
            return false;
        sent = ready;
    }
    return true;
}

std::string describe(const Pacing& pacing)
{
    if (!pacing.paced)
        return "not paced: each reply written at once";
    char text[160];
    const double byte_ms = 1000.0 * bits_per_byte / pacing.baud;
    if (pacing.chunk_ms > 0)
        std::snprintf(text, sizeof text, "%d baud, 8N1, %d bit times a byte (%.2f ms), handed over every %d ms",
                      pacing.baud, bits_per_byte, byte_ms, pacing.chunk_ms);
    else
        std::snprintf(text, sizeof text, "%d baud, 8N1, %d bit times a byte (%.2f ms), each byte as it comes",
                      pacing.baud, bits_per_byte, byte_ms);
    return text;
}

}  // namespace sim
