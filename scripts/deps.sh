#!/usr/bin/env bash
# Installs, with apt, whatever the build and the tests need that this machine lacks.
# Quick and silent when everything is there already.
set -euo pipefail
. "$(dirname "$0")/packages.sh"
ensure_packages \
    cmake ninja-build g++ pkg-config \
    libxxhash-dev libcli11-dev \
    libgtest-dev libbenchmark-dev \
    qt6-base-dev qt6-l10n-tools qt6-translations-l10n fonts-dejavu-core \
    clang libclang-rt-14-dev clang-format git help2man gettext locales \
    python3 unicode-data libicu-dev gawk \
    xvfb dbus at-spi2-core python3-pyatspi
