#!/bin/bash
# Runs a test where Qt talks to screen readers: inside its own D-Bus session
# (started by the caller, dbus-run-session) with the accessibility bus of
# at-spi2-core on it, and Qt's bridge to it switched on without a reader.
set -u
/usr/libexec/at-spi-bus-launcher --launch-immediately &
launcher=$!
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb "$@"
status=$?
kill "$launcher"
wait "$launcher" 2>/dev/null
exit "$status"
