#!/usr/bin/env bash
# Runs each fuzz target for longer than the test command does:
#   scripts/fuzz.sh [SECONDS] [TARGET...]   each target for SECONDS (default 600)
#   scripts/fuzz.sh --long [TARGET...]      each target for 10 million executions
# TARGET is one of entry_number reply_text program record journal paint (all of them when none is named);
# two runs naming different targets can go at once, one on each core.
# Inputs it finds go to build-fuzz/corpus-*; a crash or a hang leaves its input in build-fuzz/.
# libFuzzer's progress lines (each doubling of the executions) show how far a run has got.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
ensure_packages cmake ninja-build clang libclang-rt-14-dev qt6-base-dev qt6-svg-dev

if [ "${1:-}" = --long ]; then
    limit=(-runs=10000000)
    shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
    limit=(-max_total_time="$1")
    shift
else
    limit=(-max_total_time=600)
fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(entry_number reply_text program record journal paint)
cmake -S "$root/fuzz" -B "$root/build-fuzz" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$root/build-fuzz"
cd "$root/build-fuzz"
# Qt keeps its font caches until exit: not the project's leaks.
export ASAN_OPTIONS=detect_leaks=0 QT_QPA_PLATFORM=offscreen
for target in "${targets[@]}"; do
    [ -x "./${target}_fuzz" ] || { echo "fuzz.sh: no fuzz target $target" >&2; exit 2; }
    mkdir -p "corpus-$target"
    start=$(date +%s)
    "./${target}_fuzz" "corpus-$target" "$root/fuzz/corpus/$target" "${limit[@]}" -timeout=10 -print_final_stats=1 \
        2>&1 | grep --line-buffered -E "^#[0-9]+[[:space:]]+(pulse|DONE)|^stat::(number_of_executed_units|average_exec_per_sec)|ERROR|SUMMARY" \
        | sed -u "s/^/$target: /"
    echo "$target: $(( $(date +%s) - start )) s"
done
