#!/usr/bin/env bash
# The panel and tovrane-ctl build wherever Qt 6 does: nothing they are made of
# includes a POSIX or other system header. What needs POSIX lives in sim/,
# tests/ and bench/.
#   portability_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
found=$(grep -nE '^\s*#\s*include\s*<(unistd|fcntl|termios|poll|pty|dlfcn|spawn|pthread|signal|sys/[a-z_]+|windows|X11/[A-Za-z]+)\.h>' \
        protocol link window ctl || true)
if [ -n "$found" ]; then
    echo "FAIL: system headers in the portable parts:"$'\n'"$found" >&2
    exit 1
fi
echo "portability_test: protocol/, link/, window/ and ctl/ include no POSIX or other system header"
