#!/usr/bin/env bash
# Builds the project and runs every test: the plain build, then the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the tests of the
# code that runs on several threads under ThreadSanitizer, then short fuzz runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"

ensure_packages "${build_packages[@]}" "${test_packages[@]}"
export QT_QPA_PLATFORM=offscreen

echo "== tests"
build_tree "$root/build"
install_fit_decoder "$root/build"
ctest --test-dir "$root/build" --output-on-failure -j2

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
build_tree "$root/build-asan" -DTOVRANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
install_fit_decoder "$root/build-asan"
ctest --test-dir "$root/build-asan" --output-on-failure -j2

echo "== the runner's, the link's, the console's, the window's and its history's tests under ThreadSanitizer"
build_tree "$root/build-tsan" -DTOVRANE_TSAN=ON -DCMAKE_BUILD_TYPE=Debug
install_fit_decoder "$root/build-tsan"
ctest --test-dir "$root/build-tsan" --output-on-failure -j2 \
    -R '^(program_test|runner_test|link_test|protocol_test|workout_history_test|workout_window_test)(\.|$)'

echo "== fuzzing, ${TOVRANE_FUZZ_SECONDS:-20} s a target"
cmake -S "$root/fuzz" -B "$root/build-fuzz" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DTOVRANE_FUZZ_SECONDS="${TOVRANE_FUZZ_SECONDS:-20}" >/dev/null
cmake --build "$root/build-fuzz"
ctest --test-dir "$root/build-fuzz" --output-on-failure -j2
