#!/usr/bin/env bash
# Installs, builds and runs every test. Whole-program and browser tests run in namespaces
# of their own (network, pid, mount), so they need root or unprivileged user namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
build="${BUILD_DIR:-build}"
ctest --test-dir "$build" --output-on-failure --timeout 300 -j2
scripts/test-package.sh
