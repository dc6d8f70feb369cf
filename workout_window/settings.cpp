#include "workout_window/settings.hpp"

namespace workout_window {

std::unique_ptr<QSettings> workout_settings()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("tovrane"),
                                       QStringLiteral("tovrane-workout"));
}

}  // namespace workout_window
