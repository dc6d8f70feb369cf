#!/usr/bin/env bash
# Builds the panel and starts it beside a simulated controller, so it can be
# tried without a machine. For a real machine start build/window/tovrane-panel alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"

# Said before a minute of building, not after.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ "${QT_QPA_PLATFORM:-}" != offscreen ]; then
    echo "No display to show the panel on: run this from a desktop session, or under Xvfb: xvfb-run scripts/run.sh" >&2
    exit 1
fi

ensure_packages "${build_packages[@]}"
build_programs "$root/build" tovrane-panel tovrane-sim tovrane-ctl tovrane-plot tovrane-workout tovrane-history

work=$(mktemp -d)
port="$work/tovrane-sim"
log="$root/build/tovrane-sim.log"
coproc SIM { exec "$root/build/sim/tovrane-sim" --link "$port" 2>&1; }
sim_pid=$SIM_PID
exec {sim_log}<&"${SIM[0]}"
panel_pid=
trap 'kill $panel_pid "$sim_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# The simulator names its device once the link is in place.
read -r -t 10 ready <&"$sim_log" || { echo "the simulated controller did not start" >&2; exit 1; }
echo "$ready" >"$log"
cat <&"$sim_log" >>"$log" &

echo "Simulated controller running on $port, already in the port field: press Connect"
echo "The simulator's log, kept after the panel ends: $log"
# In the background, so that a signal to this script reaches its trap at once.
"$root/build/window/tovrane-panel" --port "$port" &
panel_pid=$!
status=0
wait "$panel_pid" || status=$?
panel_pid=
exit "$status"
