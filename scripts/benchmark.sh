#!/usr/bin/env bash
# Measures whole runs as cron makes them (browser started, login, capture, exit kill):
# wall time and peak memory of pantograph for a default (1200x800) and a large (4000x3000)
# diagram of the stand-in. The peak memory includes the browser, which the run starts and
# reaps. Not part of the tests; RUNS sets the runs per diagram.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
build="$(pwd)/${BUILD_DIR:-build}"
work="$(mktemp -d /tmp/pantograph-bench-XXXXXX)"
runs="${RUNS:-5}"

cat > "$work/bench.sh" <<SCRIPT
#!/bin/sh
"$build/standin/tessel-standin" --port 8080 --pass bench > "$work/standin.out" 2>/dev/null &
for i in \$(seq 100); do grep -q listening "$work/standin.out" && break; sleep 0.05; done
for name in dummymap large; do
  for run in \$(seq $runs); do
    /usr/bin/time -f "\$name %e s %M KiB" "$build/pantograph" -address http://127.0.0.1:8080/icingaweb2 \
      -path "$work/" -name \$name -pass bench > "$work/last.out" || cat "$work/last.out"
  done
done
SCRIPT
chmod +x "$work/bench.sh"
echo "diagram  wall time  peak RSS of pantograph"
tests/support/sandbox.sh "$work/bench.sh" 2>&1
rm -rf "$work"
