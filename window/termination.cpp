#include "window/termination.hpp"

#include "cli/termination.hpp"
#include "link/journal.hpp"
#include "link/serial_link.hpp"
#include "window/leaving.hpp"

#include <QCoreApplication>

namespace panel {

void close_on_termination(QSerialPort& ser)
{
    cli::end_on_signals(ser, nullptr, [&ser](int status) {
        before_the_panel_ends(ser);
        serial_link::journaled(ser, "close", [&] { serial_link::close_port(ser); });
        QCoreApplication::exit(status);
    });
}

}  // namespace panel
