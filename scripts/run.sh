#!/usr/bin/env bash
# Installs what is missing, builds, and opens the window (it needs a display).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
exec build/bin/virudi "$@"
