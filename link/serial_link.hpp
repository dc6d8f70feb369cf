#pragma once

// The one serial port to the controller and the timing of one exchange:
// write a frame byte by byte, wait a tenth of a second, read up to 40 bytes
// within one second.

#include <QSerialPort>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace serial_link {

inline constexpr std::size_t reply_max_bytes = 40;
inline constexpr std::chrono::milliseconds read_timeout{1000};
inline constexpr std::chrono::milliseconds reply_wait{100};

class LinkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A wait or a read that interrupt_waits cut short.
class Interrupted : public LinkError {
public:
    using LinkError::LinkError;
};

// Once enabled (by a program that takes signals), interrupt_waits ends every
// wait of the link under way, and every one to come until resume_waits,
// within 50 ms: the 0.1 s wait and the one-second read throw Interrupted. A
// frame being written is finished first. interrupt_waits is safe to call from
// a signal handler. Until enabled, a wait sleeps in the kernel in one piece.
void enable_interrupts() noexcept;
void interrupt_waits() noexcept;
void resume_waits() noexcept;
bool waits_interrupted() noexcept;

// Ends the program with `status` (std::_Exit) once the frame being written,
// if any, is whole and seen by the journal: at once when none is under way.
// A frame on the line is never cut in half. Safe to call from a signal handler.
void exit_after_frame(int status) noexcept;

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

// Sleeps until `when`; an interrupt ends the sleep as it ends every wait of the link.
void sleep_until(std::chrono::steady_clock::time_point when);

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
