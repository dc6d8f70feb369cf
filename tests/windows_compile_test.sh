#!/usr/bin/env bash
# The panel, tovrane-ctl, tovrane-workout, tovrane-plot and tovrane-history build on Windows: every C++ file of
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
mapfile -t files < <(find protocol link cli workout runner fit port_field window workout_window ctl plot history history_cli -name '*.cpp' | sort)
[ ${#files[@]} -gt 0 ] || { echo "FAIL: no C++ files found under $source_dir" >&2; exit 1; }
flags=(-std=c++20 -fsyntax-only -w -DTOVRANE_VERSION='"0"' -I. -I"$qt")
for module in QtCore QtGui QtWidgets QtSerialPort QtSvg QtSql QtMultimedia; do
    flags+=(-I"$qt/$module")
done
failed=0
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -I{} sh -c '"$0" "$@" {} || { echo "FAIL: {}" >&2; exit 255; }' \
    "$compiler" "${flags[@]}" || failed=1
[ "$failed" -eq 0 ] || exit 1
echo "windows_compile_test: ${#files[@]} files of protocol/, link/, cli/, workout/, runner/, fit/, port_field/, window/, workout_window/, ctl/, plot/, history/ and history_cli/ compile for Windows"
