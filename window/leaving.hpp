#pragma once

// The design's Close leaves the machine as it is. Where this panel sent Start
// and no Stop since, the machine may still be climbing: each end of the
// panel (Close, the window's own close, a signal) says so in one line on
// standard error, or, with --stop-on-close, sends Stop first and prints its
// reply as Stop prints it.

#include <QSerialPort>
#include <QWidget>

namespace panel {

// Start's frame is about to go out on ser; Stop's frame has gone out whole.
void climbing_may_have_started(QSerialPort& ser);
void climbing_stopped(QSerialPort& ser);

// Set once at start-up: --stop-on-close.
void set_stop_on_close(QSerialPort& ser, bool enabled);

// Each end of the panel calls it before its port closes.
void before_the_panel_ends(QSerialPort& ser);

// The window's own close (its title bar, the window manager) calls it too.
void watch_the_window_close(QSerialPort& ser, QWidget& root);

}  // namespace panel
