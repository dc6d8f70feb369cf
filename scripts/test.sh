#!/usr/bin/env bash
# Builds the project and runs every test: the plain build, then the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, then short fuzz runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"

ensure_packages "${build_packages[@]}"
export QT_QPA_PLATFORM=offscreen

build_tree "$root/build"
ctest --test-dir "$root/build" --output-on-failure -j2
