#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for SECONDS (default 60),
# starting from its seed corpus in fuzz/corpus. A crash or a mismatch with the model fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
mapfile -t targets <build-fuzz/fuzz-targets.txt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ran=()
for target in "${targets[@]}"; do
    echo "== fuzzing ${target} for ${seconds}s" >&2
    mkdir -p "$work/$target"
    cp fuzz/corpus/"$target"/* "$work/$target/"
    (cd "$work" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$OLDPWD/build-fuzz/bin/${target}Fuzz" -max_total_time="$seconds" -max_len=4096 \
        -print_final_stats=1 "$work/$target")
    ran+=("$target")
done
echo "fuzz: ${#ran[@]} target(s) ran for ${seconds}s each without a failure: ${ran[*]}"
