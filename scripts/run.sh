#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tool with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
exec build/bin/virudi-dedup "$@"
