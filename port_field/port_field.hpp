#pragma once

// The port field's list of the serial ports the system has, as every window
// that connects offers it: an arrow inside the field's right edge and
// Alt+Down open it; choosing a port writes its name into the field and does
// nothing else.

#include "link/port_list.hpp"

#include <QLineEdit>

#include <functional>
#include <vector>

namespace port_field {

using PortLister = std::function<std::vector<serial_link::PortDescription>()>;

// The arrow takes no focus, so Tab goes on as before. Returns the width the
// arrow adds to the field.
int add_port_list(QLineEdit& entry, PortLister list_ports);

}  // namespace port_field
