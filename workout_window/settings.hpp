#pragma once

// What tovrane-workout remembers (the last port, the last climber, the sound
// cues) in its own file, tovrane/tovrane-workout.conf of the settings
// folder. The organisation is named here and not set for the application,
// which would move the runs' data folder.

#include <QSettings>

#include <memory>

namespace workout_window {

std::unique_ptr<QSettings> workout_settings();

}  // namespace workout_window
