#pragma once

#include <QSerialPort>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace runner {

inline constexpr std::chrono::seconds reopen_every{1};

// The device behind the port is gone (the loss has been said): opens the
// same name again every second, until it opens (true) or, when `give_up_after`
// is set, that long has passed (false). A reopened port is journaled as a
// connect. An interrupt ends the wait with serial_link::Interrupted, unless
// `interrupted` is set: it is called, and the tries go on.
bool reopen(QSerialPort& ser, const QString& port, std::optional<std::chrono::seconds> give_up_after = std::nullopt,
            const std::function<void()>& interrupted = {});

}  // namespace runner
