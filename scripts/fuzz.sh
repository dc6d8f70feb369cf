#!/usr/bin/env bash
# Runs each fuzz target for longer than the test command does:
#   scripts/fuzz.sh [SECONDS]   (default 600 a target)
# Inputs it finds go to build-fuzz/corpus-*; a crash leaves its input in build-fuzz/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
ensure_packages cmake ninja-build clang libclang-rt-14-dev

seconds=${1:-600}
cmake -S "$root/fuzz" -B "$root/build-fuzz" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$root/build-fuzz"
cd "$root/build-fuzz"
for target in entry_number reply_text; do
    mkdir -p "corpus-$target"
    "./${target}_fuzz" "corpus-$target" "$root/fuzz/corpus/$target" -max_total_time="$seconds" -print_final_stats=1
done
