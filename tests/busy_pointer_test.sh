#!/usr/bin/env bash
# The busy pointer as the X server shows it, under Xvfb: the panel, connected
# to the simulated controller, runs Local from the keyboard while the pointer
# rests over its window. During the exchange's 1.1 s the X server must show
# the "watch" pointer, and the arrow ("left_ptr") again once the action is over.
# A cursor theme of just those two still pointers (from xcursor-themes) lets
# XFixes name them; the animated ones of other themes have no names.
#   busy_pointer_test.sh PANEL SIM X_POINTER
set -euo pipefail
panel=$1 sim=$2 x_pointer=$3
if [ -z "${BUSY_POINTER_INSIDE_XVFB:-}" ]; then
    BUSY_POINTER_INSIDE_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi
unset QT_QPA_PLATFORM
work=$(mktemp -d)
mkdir -p "$work/icons/tovrane-test/cursors"
for pointer in left_ptr watch; do
    ln -s "/usr/share/icons/whiteglass/cursors/$pointer" "$work/icons/tovrane-test/cursors/$pointer"
done
export XCURSOR_PATH=$work/icons XCURSOR_THEME=tovrane-test
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$sim" --link "$work/port" >"$work/sim.log" &
pids+=($!)
for _ in $(seq 50); do [ -e "$work/port" ] && break; sleep 0.1; done
"$panel" --port "$work/port" --connect >"$work/panel.log" 2>&1 &
pids+=($!)
window=$(timeout 10 xdotool search --sync --name "Tovrane Remote Access" | head -n 1)
xdotool windowfocus --sync "$window"
eval "$(xdotool getwindowgeometry --shell "$window")"
# Row 12 of the grid holds nothing: the pointer rests on the window itself.
xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT * 12 / 15))
# Each look waits for what it checks, up to 10 s, never for a set time: a
# loaded machine (the sanitizer build, tests side by side) is only slower.
look_until() {
    local wanted=$1 not_serial=${2:-}
    for _ in $(seq 200); do
        read -r name serial < <("$x_pointer")
        if [ "$name" = "$wanted" ] && [ "$serial" != "$not_serial" ]; then return 0; fi
        sleep 0.05
    done
    return 1
}
look_until left_ptr || fail "the idle pointer is '$name', not the arrow"
idle_name=$name idle_serial=$serial

# ent_comport has the focus: Tab to Close, Connect, then Local.
xdotool key --window "$window" Tab Tab Tab space
look_until watch "$idle_serial" || fail "the X server never showed the watch during the exchange (last '$name')"
look_until left_ptr || fail "after the exchange the pointer is '$name', not the arrow"
for _ in $(seq 200); do grep -qF "[160, 5, 0, 178, 114]" "$work/panel.log" && break; sleep 0.05; done
grep -qF "[160, 5, 0, 178, 114]" "$work/panel.log" || fail "the panel did not run Local: $(cat "$work/panel.log")"
echo "busy_pointer_test: '$idle_name' idle, 'watch' during the exchange, '$name' again after"
