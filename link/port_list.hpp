#pragma once

// The serial ports the system has at this moment, as the port field and
// tovrane-ctl offer them.

#include <QString>

#include <optional>
#include <vector>

namespace serial_link {

struct PortDescription {
    QString name;     // what Connect takes: "/dev/ttyUSB0", "COM3"
    QString details;  // "FT232R USB UART, FTDI, 0403:6001"; empty when the system knows nothing more
};

// What the system says of one port, as QSerialPortInfo gives it.
struct PortFacts {
    QString port_name;        // "ttyUSB0", "COM3"
    QString system_location;  // "/dev/ttyUSB0", "\\.\COM3"
    QString description;
    QString manufacturer;
    std::optional<quint16> vendor_id;
    std::optional<quint16> product_id;
    QString serial_number;
};

// Asks the system each time it is called, so an adapter plugged in later is there.
std::vector<PortDescription> list_ports();

// The ports as listed: each under the name an operator types, and a macOS
// adapter once, as /dev/cu.* (its /dev/tty.* twin waits for carrier at open).
std::vector<PortDescription> describe_ports(const std::vector<PortFacts>& found);

// "/dev/ttyUSB0 (FT232R USB UART, FTDI, 0403:6001)", or the name alone.
QString port_line(const PortDescription& port);

}  // namespace serial_link
