#!/usr/bin/env bash
# Makes docs/gym.png: tovrane-gym on a 1920x1080 screen (Xvfb) with three
# walls running. It starts a PostgreSQL server of its own (a Unix socket in a
# temporary folder, no TCP; as `nobody` when run as root, since the server
# refuses root), makes the gym's history on it with tovrane-history setup,
# and three desks: each a simulated controller and tovrane-ctl program
# --keep as that desk's role. Runs kept earlier this week are put in the
# history first, for the week's table; then three programs run and the board
# is saved while they do. Everything it started ends with it, however it ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
ensure_packages "${build_packages[@]}" xvfb xauth xdotool imagemagick postgresql
build_programs "$root/build" tovrane-gym tovrane-ctl tovrane-history tovrane-sim >/dev/null

if [ "${1:-}" != --inside-xvfb ]; then
    exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" --inside-xvfb
fi

bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
work=$(mktemp -d)
chmod 755 "$work"
as_server=()
if [ "$(id -u)" -eq 0 ]; then
    as_server=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi
mkdir "$work/pg"
[ ${#as_server[@]} -eq 0 ] || chown nobody:nogroup "$work/pg"
sims=() desks=() board=
finish() {
    # The desks first: each sends Stop as it ends.
    kill "${desks[@]}" $board 2>/dev/null || true
    wait "${desks[@]}" $board 2>/dev/null || true
    kill "${sims[@]}" 2>/dev/null || true
    wait "${sims[@]}" 2>/dev/null || true
    [ ! -f "$work/pg/data/postmaster.pid" ] || "${as_server[@]}" "$bin/pg_ctl" -D "$work/pg/data" -m fast -w stop >/dev/null
    rm -rf "$work"
}
trap finish EXIT

"${as_server[@]}" "$bin/initdb" -D "$work/pg/data" -U tovrane --auth=trust -E UTF8 --no-locale --no-sync >/dev/null
"${as_server[@]}" "$bin/pg_ctl" -D "$work/pg/data" -l "$work/pg/server.log" -w \
    -o "-c listen_addresses='' -c unix_socket_directories='$work/pg' -c fsync=off" start >/dev/null
sql() { "${as_server[@]}" "$bin/psql" -h "$work/pg" -U tovrane -d "$1" -v ON_ERROR_STOP=1 -q -c "$2"; }
sql postgres "CREATE DATABASE climbing"
url() { echo "postgresql://$1@/climbing?host=$work/pg"; }
"$root/build/history_cli/tovrane-history" --history "$(url tovrane)" setup >/dev/null
walls=(north centre south)
for wall in "${walls[@]}"; do
    sql climbing "CREATE ROLE $wall LOGIN IN ROLE tovrane_desk"
done
sql climbing "CREATE ROLE hall LOGIN IN ROLE tovrane_board"

for i in 0 1 2; do
    "$root/build/sim/tovrane-sim" --link "$work/port$i" >"$work/sim$i.log" 2>&1 &
    sims+=($!)
done
for i in 0 1 2; do
    while [ ! -e "$work/port$i" ]; do sleep 0.1; done
done

# desk NUMBER CLIMBER PROGRAM: a run kept in the gym's history as that desk's role.
desk() {
    XDG_DATA_HOME="$work/data$1" exec "$root/build/ctl/tovrane-ctl" --stop-on-interrupt -p "$work/port$1" program \
        --interval 2 --keep --climber "$2" --desk "${walls[$1]}" --history "$(url "${walls[$1]}")" "$3" \
        >>"$work/desk$1.log" 2>&1
}

# This week's earlier runs, as the desks kept them, for the table under the tiles.
for run in "Ada 5400 412.5" "Ada 2700 198.0" "Ben 3600 305.5" "Cleo 1800 141.0" "Cleo 2400 176.5"; do
    set -- $run
    sql climbing "INSERT INTO runs (id, started, started_utc, day, ended, climber, program, program_hash, port,
        planned_seconds, metres_planned, seconds_climbed, metres_climbed, steps_done, steps, outcome, stop_answered,
        folder, desk) VALUES (gen_random_uuid()::text, '', extract(epoch FROM now())::bigint - $2 - 3600, '', '',
        '$1', 'pyramid.program', '', '', $2, $3, $2, $3, 8, 8, 'finished', 1, '', 'north')"
done

cat >"$work/pyramid.program" <<'PROGRAM'
# a pyramid of speeds
15 speed 8  angle 10  warm-up
repeat 3
  40 speed 14 angle 20  push
  20 speed 6  angle 10  rest
end
30 speed 5  angle 5   cool-down
PROGRAM
cat >"$work/hill.program" <<'PROGRAM'
# one long hill
10 speed 6  angle 5   warm-up
2:00 speed 12 angle 30  hill
30 speed 5  angle 5   cool-down
PROGRAM
cat >"$work/sprints.program" <<'PROGRAM'
# short sprints
8 speed 8  angle 10  warm-up
repeat 4
  12 speed 18 angle 15  sprint
  12 speed 6  angle 10  rest
end
PROGRAM
desk 0 Ada "$work/pyramid.program" & desks=($!)
desk 1 Ben "$work/hill.program" & desks+=($!)
desk 2 Cleo "$work/sprints.program" & desks+=($!)

"$root/build/gym/tovrane-gym" --history "$(url hall)" >"$work/gym.log" 2>&1 &
board=$!
xdotool search --sync --name "Tovrane gym" >/dev/null
sleep 24   # the desks in different steps, with readings and distance
mkdir -p "$root/docs"
import -window root "$root/docs/gym.png"
echo "saved docs/gym.png; the desks said:"
cat "$work"/desk*.log
echo "the board said:"
cat "$work/gym.log"
