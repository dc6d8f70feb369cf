#!/usr/bin/env bash
# Builds the panel and starts it beside a simulated controller, so it can be
# tried without a machine. For a real machine start build/window/tovrane-panel alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"

ensure_packages "${build_packages[@]}"
build_tree "$root/build"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ "${QT_QPA_PLATFORM:-}" != offscreen ]; then
    echo "No display to show the panel on: run this from a desktop session, or under Xvfb: xvfb-run scripts/run.sh" >&2
    exit 1
fi

work=$(mktemp -d)
port="$work/tovrane-sim"
coproc SIM { exec "$root/build/sim/tovrane-sim" --link "$port" 2>&1; }
trap 'kill "$SIM_PID" 2>/dev/null; wait "$SIM_PID" 2>/dev/null; rm -rf "$work"' EXIT
# The simulator names its device once the link is in place.
read -r -t 10 ready <&"${SIM[0]}" || { echo "the simulated controller did not start" >&2; exit 1; }
cat <&"${SIM[0]}" >"$work/sim.log" &

echo "Simulated controller running: type $port into the port field and press Connect (its log: $work/sim.log)"
"$root/build/window/tovrane-panel"
