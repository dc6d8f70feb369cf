#pragma once

#include <QSerialPort>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace runner {

// Often enough that a device plugged back in gets its Stop within 0.2 s;
// a try is one failed open() of a missing name, nothing the machine sees.
inline constexpr std::chrono::milliseconds reopen_every{100};

// The device behind the port is gone (the loss has been said): opens the
// same name again every `reopen_every`, until it opens (true) or, when `give_up_after`
// is set, that long has passed (false). A reopened port is journaled as a
// connect. An interrupt ends the wait with serial_link::Interrupted, unless
// `interrupted` is set: it is called, and the tries go on.
bool reopen(QSerialPort& ser, const QString& port, std::optional<std::chrono::seconds> give_up_after = std::nullopt,
            const std::function<void()>& interrupted = {});

}  // namespace runner
