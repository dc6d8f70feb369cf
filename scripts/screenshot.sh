#!/usr/bin/env bash
# Starts the panel under Xvfb beside the simulated controller, drives it from
# the keyboard as an operator would (Tab walks the controls in their order),
# and saves the window as docs/panel.png. Then records a climb from the
# simulator with tovrane-ctl and its journal, and draws it as docs/plot.png;
# and runs a short workout program, drawn with its plan as docs/program.png;
# and runs one in tovrane-workout, saved in its third step as docs/workout.png.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
ensure_packages "${build_packages[@]}" xvfb xauth xdotool imagemagick
build_tree "$root/build" >/dev/null

if [ "${1:-}" != --inside-xvfb ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --inside-xvfb
fi

work=$(mktemp -d)
"$root/build/sim/tovrane-sim" --link "$work/port" >"$work/sim.log" &
sim=$!
panel=
trap 'kill $sim $panel 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
"$root/build/window/tovrane-panel" >"$work/panel.log" 2>&1 &
panel=$!

window=$(xdotool search --sync --name "Tovrane Remote Access" | head -n 1)
xdotool windowfocus --sync "$window"
sleep 1   # the window takes its first focus; the keys below go to the port entry

keys() { xdotool key --window "$window" --delay 100 "$@"; }
keys ctrl+a && xdotool type --window "$window" "$work/port"
keys Tab Tab space                       # Connect
keys Tab Tab space                       # Remote
keys Tab Tab Tab Tab ctrl+a && xdotool type --window "$window" "12"
keys Tab space                           # Set speed
keys shift+Tab shift+Tab shift+Tab shift+Tab space   # Start
sleep 4                                  # climb for a while
keys Tab Tab space                       # Monitor length (two reads)
keys Tab Tab Tab space                   # Monitor speed
keys $(printf 'Tab %.0s' {1..21}) space  # past the ten angle rows to Monitor all
sleep 8                                  # every exchange above is over

mkdir -p "$root/docs"
import -window "$window" "$root/docs/panel.png"
echo "saved docs/panel.png; the simulator saw:"
cat "$work/sim.log"
echo "the panel printed:"
cat "$work/panel.log"

# A fresh simulator on the same link, once the one before has ended.
restart_sim() {
    kill $sim 2>/dev/null
    wait $sim 2>/dev/null || true
    rm -f "$work/port"
    "$root/build/sim/tovrane-sim" --link "$work/port" >"$work/sim.log" &
    sim=$!
    while [ ! -e "$work/port" ]; do sleep 0.1; done
}

# A climb with a change of speed and a stop, and the journal of its commands.
kill $panel 2>/dev/null
wait $panel 2>/dev/null || true
restart_sim
ctl() { "$root/build/ctl/tovrane-ctl" --journal "$work/journal.csv" -p "$work/port" "$@" >/dev/null; }
ctl remote speed 12 start watch --interval 0 --count 6 --output "$work/climb.csv"
ctl speed 18 watch --interval 0 --count 5 --output "$work/climb.csv" --append
ctl stop watch --interval 0 --count 4 --output "$work/climb.csv" --append
"$root/build/plot/tovrane-plot" --output "$root/docs/plot.png" --size 1200x700 --journal "$work/journal.csv" \
    "$work/climb.csv"
echo "saved docs/plot.png, from this record:"
cat "$work/climb.csv"

# A short workout program: the plan (set-points, steps) beside the climb.
cat >"$work/short.program" <<'PROGRAM'
# intervals in short
20 speed 6  angle 10  warm-up
repeat 2
  15 speed 16 angle 25  push
  15 speed 6            rest
end
15 speed 4  angle 5   cool-down
PROGRAM
"$root/build/ctl/tovrane-ctl" -p "$work/port" --journal "$work/program-journal.csv" program --interval 0 \
    --output "$work/program.csv" "$work/short.program"
"$root/build/plot/tovrane-plot" --output "$root/docs/program.png" --size 1200x700 \
    --journal "$work/program-journal.csv" "$work/program.csv"
echo "saved docs/program.png, from this record and journal:"
cat "$work/program.csv" "$work/program-journal.csv"

# The same kind of program in tovrane-workout, caught in its third step.
restart_sim
cat >"$work/intervals.program" <<'PROGRAM'
# intervals in short
12 speed 6  angle 10  warm-up
repeat 2
  10 speed 16 angle 25  push
  10 speed 6            rest
end
10 speed 4  angle 5   cool-down
PROGRAM
XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" "$root/build/workout_window/tovrane-workout" -p "$work/port" \
    --connect --interval 0 --climber Ada "$work/intervals.program" >"$work/workout.log" 2>&1 &
workout=$!
trap 'kill $sim $workout 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
window=$(xdotool search --sync --name "Tovrane workout" | head -n 1)
xdotool windowfocus --sync "$window"
sleep 1
xdotool key --window "$window" ctrl+Return   # Start
sleep 27                                      # step 3 (rest) began at 0:22
import -window "$window" "$root/docs/workout.png"
xdotool key --window "$window" Escape         # Stop
sleep 2
kill $workout                                 # the window ends, or the script waits for it at its exit
wait $workout || true
echo "saved docs/workout.png; the simulator saw:"
cat "$work/sim.log"
# Real runs of two climbers in tovrane-workout, each stopped after its own
# time, kept in one history; its Progress saved as docs/progress.png.
cat >"$work/arc.program" <<'PROGRAM'
# arc in short
10 speed 8  angle 10  warm-up
10 speed 14 angle 20  push
10 speed 18 angle 30  hard
10 speed 6  angle 5   cool-down
PROGRAM
for run in "Ada 14" "Ben 22" "Ada 30" "Ben 18" "Ada 44"; do
    set -- $run
    restart_sim
    XDG_DATA_HOME="$work/history" XDG_CONFIG_HOME="$work/config" "$root/build/workout_window/tovrane-workout" -p "$work/port" --connect \
        --interval 0 --climber "$1" "$work/arc.program" >>"$work/workout.log" 2>&1 &
    workout=$!
    window=$(xdotool search --sync --name "arc.program - $1 - Tovrane workout" | head -n 1)
    xdotool windowfocus --sync "$window"
    sleep 1
    xdotool key --window "$window" ctrl+Return   # Start
    sleep "$2"
    xdotool key --window "$window" Escape         # Stop, where the program has not ended
    sleep 2
    kill $workout                                 # the run over: the window ends
    wait $workout || true
done
XDG_DATA_HOME="$work/history" XDG_CONFIG_HOME="$work/config" "$root/build/workout_window/tovrane-workout" "$work/arc.program" \
    >>"$work/workout.log" 2>&1 &
workout=$!
window=$(xdotool search --sync --name "arc.program - Ada - Tovrane workout" | head -n 1)
xdotool windowfocus --sync "$window"
sleep 1
xdotool key --window "$window" ctrl+h            # History
history=$(xdotool search --sync --name "History - Tovrane workout" | head -n 1)
xdotool windowfocus --sync "$history"
sleep 1
xdotool key --window "$history" alt+g            # Progress
sleep 1
import -window "$history" "$root/docs/progress.png"
echo "saved docs/progress.png, from these runs:"
cat "$work/history/tovrane-workout/runs"/*/summary.txt
