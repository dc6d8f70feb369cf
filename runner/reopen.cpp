#include "runner/reopen.hpp"

#include "link/journal.hpp"
#include "link/serial_link.hpp"

namespace runner {

bool reopen(QSerialPort& ser, const QString& port, std::optional<std::chrono::seconds> give_up_after,
            const std::function<void()>& interrupted)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point since = Clock::now();
    for (int tries = 1;; ++tries) {
        const Clock::time_point next = since + reopen_every * tries;
        if (give_up_after && next > since + *give_up_after)
            return false;
        for (;;) {
            try {
                serial_link::sleep_until(next);
                break;
            } catch (const serial_link::Interrupted&) {
                if (!interrupted)
                    throw;
                interrupted();
            }
        }
        try {
            serial_link::open_port(ser, port);
        } catch (const serial_link::LinkError&) {
            continue;
        }
        serial_link::journal_note(ser, "connect", "ok");
        return true;
    }
}

}  // namespace runner
