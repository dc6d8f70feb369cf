#pragma once

// What each button does. Every action runs to its end on the event loop's
// thread; a failure is thrown and reported by the guard the button is wired with.

#include "protocol/protocol.hpp"

#include <QSerialPort>
#include <QWidget>

namespace panel {

void connect(QSerialPort& ser, QWidget& root);
void close(QSerialPort& ser);

void set_local_mode(QSerialPort& ser, QWidget& root);
void set_remote_mode(QSerialPort& ser, QWidget& root);
void start_climb(QSerialPort& ser, QWidget& root);
void stop_climb(QSerialPort& ser, QWidget& root);
void mon_all(QSerialPort& ser, QWidget& root);

// Reads one reply and shows it on the console and the received line.
void print_received_msg(QSerialPort& ser, QWidget& root);

void set_speed(QSerialPort& ser, QWidget& root);
// set_an1 to set_an10: preset k reads its own entry; only preset 1 prints its number.
void set_an(QSerialPort& ser, QWidget& root, int k);
void send_msg_angle(QSerialPort& ser, QWidget& root, protocol::Byte angle);

void mon_speed(QSerialPort& ser, QWidget& root);
void mon_pulses_qty(QSerialPort& ser, QWidget& root);

}  // namespace panel
