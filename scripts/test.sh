#!/usr/bin/env bash
# Installs what is missing, checks the formatting (.clang-format), then builds and runs every
# test twice: in the release build and in the AddressSanitizer + UndefinedBehaviorSanitizer
# build; then the tests of the core, the command line and the window (the code with threads)
# once more in a ThreadSanitizer build. Warnings are errors in all three.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
if git rev-parse --git-dir >/dev/null 2>&1; then
    echo "== formatting" >&2
    git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
fi
for preset in default sanitize tsan; do
    echo "== $preset build" >&2
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset" -j "$(nproc)"
done
