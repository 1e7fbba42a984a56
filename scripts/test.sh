#!/usr/bin/env bash
# Installs, builds and runs every test: the plain build with warnings as errors and the Debian
# package's checks. SANITIZERS=1 adds the unit tests of the interruption, connection, tab
# set-up and capture under ThreadSanitizer; SANITIZERS=all adds the whole suite under
# AddressSanitizer and UndefinedBehaviorSanitizer as well. Whole-program and
# browser tests run in namespaces of their own (network, pid, mount), so they need root or
# unprivileged user namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
started=$SECONDS
step() { echo "== $1 ($(( (SECONDS - started) / 60 )) min so far)"; }

step "plain build and every test"
scripts/build.sh -DPANTOGRAPH_WERROR=ON
ctest --test-dir "$build" --output-on-failure --timeout 400 -j2 -LE browser
# The real-browser runs one at a time: each starts Chromium, and their fixed pauses and bounds
# are a run's, not a crowded machine's.
ctest --test-dir "$build" --output-on-failure --timeout 400 -L browser

step "the Debian package: build, lintian, contents, man page, units, a run of the packaged binary"
scripts/test-package.sh

if [ "${SANITIZERS:-0}" != 0 ]; then
  step "ThreadSanitizer: interruption, connection, tab set-up and capture unit tests"
  cmake -S . -B "$build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPANTOGRAPH_WERROR=ON \
    -DPANTOGRAPH_SANITIZE=thread >/dev/null
  ninja -C "$build-tsan" base_tests browser_tests capture_tests
  # The two transfers of a hundred megabytes take minutes under ThreadSanitizer and meet no
  # thread that the other tests do not.
  ctest --test-dir "$build-tsan" --output-on-failure --timeout 400 -j2 -L threads \
    -E 'AHundredMegabyteReplyArrives|LargeBodiesArriveWhole'
fi
if [ "${SANITIZERS:-0}" = all ]; then
  step "AddressSanitizer and UndefinedBehaviorSanitizer: every test"
  cmake -S . -B "$build-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPANTOGRAPH_WERROR=ON \
    -DPANTOGRAPH_SANITIZE=address,undefined >/dev/null
  ninja -C "$build-asan"
  ctest --test-dir "$build-asan" --output-on-failure --timeout 400 -j2
fi
step "done"
