#include "window/termination.hpp"

#include "cli/signal_pipe.hpp"
#include "link/journal.hpp"
#include "link/serial_link.hpp"
#include "window/leaving.hpp"

#include <QCoreApplication>

namespace panel {

void close_on_termination(QSerialPort& ser)
{
    cli::hand_signals_to_event_loop(ser, nullptr, [&ser](int number) {
        before_the_panel_ends(ser);
        serial_link::journaled(ser, "close", [&] { serial_link::close_port(ser); });
        QCoreApplication::exit(128 + number);
    });
}

}  // namespace panel
