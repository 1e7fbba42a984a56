#!/bin/sh
# Usage: tests/support/test_times.sh [BUILD_DIR [LOG]]
# Runs the whole suite of BUILD_DIR (build by default) as the test command does for one build,
# three at a time, and prints what the run cost: ctest's "Total Test time (real)", the sum of
# the per-test seconds, the number of tests, and the machine's load average before and after
# (the machine may be shared). ctest's own output goes to LOG (a temporary file by default).
build=${1:-build}
log=${2:-$(mktemp)}
before=$(cut -d' ' -f1-3 /proc/loadavg)
ctest --test-dir "$build" -j3 --timeout 400 > "$log" 2>&1
status=$?
after=$(cut -d' ' -f1-3 /proc/loadavg)
echo "cores: $(nproc); load average before: $before; after: $after"
grep -E '^Total Test time|tests passed' "$log"
grep -oE '(Passed|Failed|Timeout) +[0-9.]+ sec' "$log" |
  awk '{ sum += $2; n++ } END { printf "summed per-test time: %.2f s over %d tests\n", sum, n }'
echo "log: $log"
exit $status
