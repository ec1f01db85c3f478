#!/usr/bin/env bash
# Installs, with apt, whatever the build and the tests need that this machine lacks.
# Quick and silent when everything is there already.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    libabsl-dev libxxhash-dev libcli11-dev
    libgtest-dev libbenchmark-dev
    qt6-base-dev fonts-dejavu-core
    clang libclang-rt-14-dev clang-format git
)
missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
if ((${#missing[@]})); then
    echo "installing: ${missing[*]}" >&2
    sudo=()
    if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
fi
