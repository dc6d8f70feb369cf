#pragma once

// A port opened on a fresh pseudo-terminal, as Connect would open it.

#include "link/serial_link.hpp"
#include "support/pty_peer.hpp"

#include <QSerialPort>

#include <ctime>

struct OpenLink {
    PtyPeer peer;
    QSerialPort ser;
    OpenLink()
    {
        serial_link::configure_port(ser);
        serial_link::open_port(ser, peer.slave_path());
    }
};

// CPU time of the whole process so far, user and system.
inline double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
