#!/usr/bin/env bash
# Installs, builds and runs every test: the whole suite in one build under AddressSanitizer
# and UndefinedBehaviorSanitizer with warnings as errors, the Debian package's checks (its own
# optimized build, whose binary makes a thumbnail), and the unit tests of the interruption,
# connection, tab set-up and capture under ThreadSanitizer. SANITIZERS=thread runs the suite in
# a plain build instead of the first, SANITIZERS=0 that and no ThreadSanitizer. "--quick" runs
# the plain build and every test only: no package checks, no sanitizers. Whole-program and
# browser tests run in namespaces of their own (network, pid, mount), so they need root or
# unprivileged user namespaces.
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
# meet, and most of their time is spent waiting on the browser, not on the processor. The runs
# that wait out a 60-s reply bound each with next to no processor (the two frozen browsers, a
# view that never answers, the two busy pages) run beside the rest, and their lines follow the
# rest's.
frozen='AtEachStep/FrozenBrowser|CostsOnlyItsOwnDiagram/(NeverAnswers|Loops)'
run_suite() {
  local waits status=0
  waits="$(mktemp)"
  ctest --test-dir "$1" --output-on-failure --timeout 400 -j3 -R "$frozen" > "$waits" 2>&1 &
  local waiting=$!
  ctest --test-dir "$1" --output-on-failure --timeout 400 -j2 -E "$frozen" || status=1
  wait "$waiting" || status=1
  cat "$waits"
  rm -f "$waits"
  return "$status"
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

scripts/install-deps.sh
if [ "$quick" = 1 ] || [ "$sanitizers" != all ]; then
  step "plain build and every test"
  # Line tables only (-g1): a fifth less to compile than full debugging information, and
  # backtraces still name file and line.
  scripts/build.sh -DPANTOGRAPH_WERROR=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  suite="$build"
else
  # The suite runs once, in the sanitized build: a fault that these sanitizers see fails the
  # test that met it. The optimized build is the package's, below.
  step "AddressSanitizer and UndefinedBehaviorSanitizer build and every test"
  sanitized_build "$build-asan" address,undefined -O0
  ninja -C "$build-asan"
  suite="$build-asan"
fi
run_suite "$suite"
if [ "$quick" = 1 ]; then
  step "done"
  exit 0
fi

step "the Debian package: build, lintian, contents, man page, units, a run of the packaged binary"
BUILD_DIR="$suite" scripts/test-package.sh

if [ "$sanitizers" != 0 ]; then
  step "ThreadSanitizer: interruption, connection, tab set-up and capture unit tests"
  sanitized_build "$build-tsan" thread -O1
  ninja -C "$build-tsan" base_tests browser_tests capture_tests session_tests
  # The two transfers of a hundred megabytes take minutes under ThreadSanitizer and meet no
  # thread that the other tests do not.
  ctest --test-dir "$build-tsan" --output-on-failure --timeout 400 -j2 -L threads \
    -E 'AHundredMegabyteReplyArrives|LargeBodiesArriveWhole'
fi
step "done"
