#pragma once

// The one serial port to the controller and the timing of one exchange:
// write a frame byte by byte, wait a tenth of a second, read up to 40 bytes
// within one second.

#include "link/interrupts.hpp"
#include "link/link_error.hpp"

#include <QSerialPort>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace serial_link {

inline constexpr std::size_t reply_max_bytes = 40;
inline constexpr std::chrono::milliseconds read_timeout{1000};
inline constexpr std::chrono::milliseconds reply_wait{100};

// 9600 baud, 8 data bits, no parity, 1 stop bit, no flow control; the port
// stays closed. From here on the link watches the port for a lost device.
void configure_port(QSerialPort& ser);

// The name goes to the platform exactly as typed. DTR and RTS are on after it.
void open_port(QSerialPort& ser, const QString& name);
void close_port(QSerialPort& ser);

// One write per byte; each byte is handed to the driver before the next is written.
void send_frame(QSerialPort& ser, std::span<const std::uint8_t> frame);

// Drops whatever has come: the driver's purge, or where the driver refuses
// it, a read of whatever the driver and Qt hold until nothing more is there.
void discard_input(QSerialPort& ser);

// Returns at once when 40 bytes are there, otherwise after one second with
// whatever came (possibly nothing). Bytes past the 40th stay for the next read.
std::vector<std::uint8_t> read_reply(QSerialPort& ser);

void wait_before_reading();

// When a reply's read may begin: 0.1 s after the last byte of the last frame.
std::chrono::steady_clock::time_point reply_due();

// read_reply in pieces, for a reader that an interrupt must not cost what
// has come: adds to `reply` until it holds 40 bytes or `deadline` passes; an
// interrupt throws Interrupted with what came kept in `reply`. The journal
// sees the reply once it is whole, through reply_taken.
void read_more(QSerialPort& ser, std::vector<std::uint8_t>& reply, std::chrono::steady_clock::time_point deadline);
void reply_taken(QSerialPort& ser, std::span<const std::uint8_t> reply);

// What poll() watches of the port: its descriptor, or -1 (Windows).
long long descriptor_of(QSerialPort& ser);

// After the port's descriptor hung up: the loss, if that is one, is found
// and thrown as a read would throw it.
void look_at_port(QSerialPort& ser);

// One exchange as every command runs it: the frame, the 0.1 s wait, one read.
std::vector<std::uint8_t> exchange(QSerialPort& ser, std::span<const std::uint8_t> frame);

// The two readings: the byte of the reply that holds the value, or
// protocol::ShortReply. Speed drops stale input first; length takes one read
// and leaves whatever follows for the caller.
std::uint8_t speed_reading(QSerialPort& ser);
std::uint8_t length_reading(QSerialPort& ser);

// Called once, with a one-line description of what was lost (each program
// adds what it does next), when the device behind an open port goes away
// (unplugged, hung up). The port is already closed by then, so it stops
// flooding errors and can be opened again. An operation that
// was under way when the loss came fails with "the device was lost".
using LossHandler = std::function<void(const std::string& message)>;
void on_port_lost(QSerialPort& ser, LossHandler handler);

// Sees every frame the link writes on ser (as far as it got) and every reply
// it reads, and every loss: what a journal records.
struct TrafficTap {
    std::function<void(std::span<const std::uint8_t>)> sent;
    std::function<void(std::span<const std::uint8_t>)> received;
    std::function<void(const std::string& message)> lost;
};
void tap_traffic(QSerialPort& ser, TrafficTap tap);

}  // namespace serial_link
