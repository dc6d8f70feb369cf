#pragma once

// The far end of a pseudo-terminal pair: the code under test opens the slave
// path exactly as an operator would type it, the test reads and writes the master.

#include <QString>

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

class PtyPeer {
public:
    PtyPeer();
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    QString slave_path() const { return path_; }

    void write(std::span<const std::uint8_t> bytes);

    // What the panel has put on the line: everything that arrives until the
    // line stays quiet for `quiet`.
    std::vector<std::uint8_t> received(std::chrono::milliseconds quiet = std::chrono::milliseconds(50));

    // Closes the master side, as a pulled USB adapter would.
    void hang_up();

private:
    int master_ = -1;
    int slave_ = -1;  // held open so the master never reads EIO before the panel connects
    QString path_;
};

using Bytes = std::vector<std::uint8_t>;
