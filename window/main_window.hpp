#pragma once

#include <QSerialPort>
#include <QWidget>

#include <stdexcept>
#include <string>

namespace panel {

inline constexpr int grid_columns = 8;
inline constexpr int grid_rows = 15;
inline constexpr int grid_minimum_px = 50;
inline constexpr int angle_presets = 10;

// Lays out every control on root, wires each button to its action over ser
// and root, and reports a lost device on the console and the status label.
void build_window(QWidget& root, QSerialPort& ser);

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
