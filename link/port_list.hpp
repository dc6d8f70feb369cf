#pragma once

// The serial ports the system has at this moment, as the port field and
// tovrane-ctl offer them.

#include <QString>

#include <vector>

namespace serial_link {

struct PortDescription {
    QString name;     // what Connect takes: "/dev/ttyUSB0", "COM3"
    QString details;  // "FT232R USB UART, FTDI, 0403:6001"; empty when the system knows nothing more
};

// Asks the system each time it is called, so an adapter plugged in later is there.
std::vector<PortDescription> list_ports();

// "/dev/ttyUSB0 (FT232R USB UART, FTDI, 0403:6001)", or the name alone.
QString port_line(const PortDescription& port);

}  // namespace serial_link
