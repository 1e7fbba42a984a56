#!/usr/bin/env bash
# Installs, builds and runs every test: the plain build with warnings as errors, the Debian
# package's checks, the unit tests of the interruption, connection, tab set-up and capture
# under ThreadSanitizer, and the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer. SANITIZERS=thread runs only the first sanitizer pass,
# SANITIZERS=0 neither. "--quick" runs the plain build and every test only: no package
# checks, no sanitizers. Whole-program and browser tests run in namespaces of their own
# (network, pid, mount), so they need root or unprivileged user namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
sanitizers="${SANITIZERS:-all}"
quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac
started=$SECONDS
step() { echo "== $1 ($(( (SECONDS - started) / 60 )) min so far)"; }

# The whole suite two at a time, the real-browser runs included: each of those runs in network,
# pid and mount namespaces of its own, with a browser and a port 9222 of its own, so two never
# meet, and most of their time is spent waiting on the browser, not on the processor.
run_suite() {
  ctest --test-dir "$1" --output-on-failure --timeout 400 -j2 "${@:2}"
}

# Sanitized builds with line tables only, so that the reports still name file and line.
# ThreadSanitizer at -O1, already cheap to compile (page_socket.cpp: 28 s of processor time
# against 57 s at -O2 -g). AddressSanitizer and UndefinedBehaviorSanitizer at -O0: their checks
# double the optimizer's work (the same source: 110 s at -O1, 59 s at -O0), and what they
# check does not depend on it.
sanitized_build() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$3 -g1 -DNDEBUG" \
    -DPANTOGRAPH_WERROR=ON -DPANTOGRAPH_SANITIZE="$2" >/dev/null
}

step "plain build and every test"
# Line tables only (-g1): a fifth less to compile than full debugging information, and
# backtraces and sanitizer reports still name file and line.
scripts/build.sh -DPANTOGRAPH_WERROR=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
run_suite "$build"
if [ "$quick" = 1 ]; then
  step "done"
  exit 0
fi

step "the Debian package: build, lintian, contents, man page, units, a run of the packaged binary"
scripts/test-package.sh

if [ "$sanitizers" != 0 ]; then
  step "ThreadSanitizer: interruption, connection, tab set-up and capture unit tests"
  sanitized_build "$build-tsan" thread -O1
  ninja -C "$build-tsan" base_tests browser_tests capture_tests session_tests
  # The two transfers of a hundred megabytes take minutes under ThreadSanitizer and meet no
  # thread that the other tests do not.
  ctest --test-dir "$build-tsan" --output-on-failure --timeout 400 -j2 -L threads \
    -E 'AHundredMegabyteReplyArrives|LargeBodiesArriveWhole'
fi
if [ "$sanitizers" = all ]; then
  step "AddressSanitizer and UndefinedBehaviorSanitizer: every test"
  sanitized_build "$build-asan" address,undefined -O0
  ninja -C "$build-asan"
  # The frozen-browser runs wait out a 60-s bound each, on the same code of the connection's
  # loss that its unit tests drive here with a fake peer; the plain pass runs them.
  run_suite "$build-asan" -E 'FrozenBrowser|ABrowserFrozenDuringAList'
fi
step "done"
