#pragma once

#include "port_field/port_field.hpp"

#include <QSerialPort>
#include <QWidget>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace panel {

inline constexpr int grid_columns = 8;
inline constexpr int grid_rows = 15;
inline constexpr int grid_minimum_px = 50;
inline constexpr int angle_presets = 10;

// Where the port field's list comes from: the system's ports, or a fixed list in tests.
using PortLister = port_field::PortLister;

// Lays out every control on root, wires each button to its action over ser
// and root, and reports a lost device on the console and the status label.
void build_window(QWidget& root, QSerialPort& ser, PortLister list_ports = serial_link::list_ports);

// What the command line asks for at start-up: a port name for the port field,
// and Connect pressed at once, reported as a press would be.
void apply_start_options(QWidget& root, const std::optional<QString>& port, bool connect);

// Looks a control up by its name; every name used here is made by build_window.
template <class Control>
Control& control(QWidget& root, const char* name)
{
    auto* found = root.findChild<Control*>(QString::fromLatin1(name));
    if (!found)
        throw std::logic_error(std::string("no control named ") + name);
    return *found;
}

}  // namespace panel
