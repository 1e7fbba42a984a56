#!/usr/bin/env bash
# Installs the dependencies and builds everything into build/ (or $BUILD_DIR). Arguments are
# handed to CMake (for example -DPANTOGRAPH_WERROR=ON). The compiler's output is shown.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
ninja -C "$build"
