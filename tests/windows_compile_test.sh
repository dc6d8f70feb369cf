#!/usr/bin/env bash
# The panel, tovrane-ctl, tovrane-workout, tovrane-plot, tovrane-history and tovrane-gym build on Windows: every C++ file of
# the portable folders compiles with the MinGW-w64 cross compiler, against
# Qt's headers. Syntax only: there is no Qt for Windows here to link with.
# What it catches is code that needs POSIX outside its guard.
#   windows_compile_test.sh SOURCE_DIR QT_INCLUDE_DIR
set -euo pipefail
source_dir=$1
qt=$2
compiler=x86_64-w64-mingw32-g++-posix
command -v "$compiler" >/dev/null || { echo "FAIL: $compiler is missing (g++-mingw-w64-x86-64-posix)" >&2; exit 1; }
cd "$source_dir"
mapfile -t files < <(find protocol link cli workout runner fit port_field window wall_tile workout_window ctl plot history history_cli gym -name '*.cpp' | sort)
[ ${#files[@]} -gt 0 ] || { echo "FAIL: no C++ files found under $source_dir" >&2; exit 1; }
flags=(-std=c++20 -fsyntax-only -w -DTOVRANE_VERSION='"0"' -I. -I"$qt")
for module in QtCore QtGui QtWidgets QtSerialPort QtSvg QtSql QtMultimedia; do
    flags+=(-I"$qt/$module")
done
# libpq's client header, plain C, as a Windows build finds it beside its libpq.
[ -f /usr/include/postgresql/libpq-fe.h ] || { echo "FAIL: libpq-fe.h is missing (libpq-dev)" >&2; exit 1; }
flags+=(-I/usr/include/postgresql)
failed=0
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -I{} sh -c '"$0" "$@" {} || { echo "FAIL: {}" >&2; exit 255; }' \
    "$compiler" "${flags[@]}" || failed=1
[ "$failed" -eq 0 ] || exit 1
echo "windows_compile_test: ${#files[@]} files of protocol/, link/, cli/, workout/, runner/, fit/, port_field/, window/, wall_tile/, workout_window/, ctl/, plot/, history/, history_cli/ and gym/ compile for Windows"
