#!/usr/bin/env bash
# Installs what is missing, checks the formatting (.clang-format), then builds the release
# preset (without the benchmarks) and runs every test in it: the command a developer runs
# many times an hour. With --all (as CI runs it), every test runs again in the
# AddressSanitizer + UndefinedBehaviorSanitizer build, and the tests of the core, the command
# line and the window (the code with threads) once more in a ThreadSanitizer build, and once
# more built with Clang, whose -Wthread-safety checks what each lock guards. Warnings are
# errors in all four.
set -euo pipefail
cd "$(dirname "$0")/.."
presets=(default)
case "${1:-}" in
    "") ;;
    --all) presets=(default sanitize tsan clang) ;;
    *) echo "usage: scripts/test.sh [--all]" >&2; exit 2 ;;
esac
bash scripts/deps.sh
if git rev-parse --git-dir >/dev/null 2>&1; then
    echo "== formatting" >&2
    git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
fi
for preset in "${presets[@]}"; do
    echo "== $preset build" >&2
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset" -j "$(nproc)"
done
