#!/usr/bin/env bash
# Measures whole runs as cron makes them (browser started, login, capture, exit kill):
# wall time and peak memory of pantograph for a default (1200x800) and a large (4000x3000)
# diagram of the stand-in. The peak memory includes the browser, which the run starts and
# reaps. Then the browsers side by side: chromium against the headless shell
# (chromium-headless-shell), same diagram, wall time and the peak of the memory that the
# tool's and the browser's processes hold together (the sum of their proportional set sizes,
# sampled every 0.1 s). Not part of the tests; RUNS sets the runs per diagram and browser.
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

# The browser comparison: the tool's PATH holds only the browser under test and pkill.
cat > "$work/browsers.sh" <<'SCRIPT'
#!/bin/sh
"$build/standin/tessel-standin" --port 8080 --pass bench > "$work/standin.out" 2>/dev/null &
for i in $(seq 100); do grep -q listening "$work/standin.out" && break; sleep 0.05; done
# KiB of proportional set size of the tool and every browser process now.
tree_kib() {
  total=0
  for dir in /proc/[0-9]*; do
    { read -r comm < "$dir/comm"; } 2>/dev/null || continue  # it may have ended meanwhile
    case "$comm" in chromium* | pantograph) ;; *) continue ;; esac
    pss=$(awk '/^Pss:/ {print $2}' "$dir/smaps_rollup" 2>/dev/null)
    total=$((total + ${pss:-0}))
  done
  echo "$total"
}
for browser in chromium chromium-headless-shell; do
  mkdir -p "$work/path-$browser"
  ln -sf "/usr/bin/$browser" "$work/path-$browser/$browser"
  ln -sf /usr/bin/pkill "$work/path-$browser/pkill"
  for run in $(seq "$runs"); do
    PATH="$work/path-$browser" /usr/bin/time -o "$work/time" -f "%e" "$build/pantograph" \
      -address http://127.0.0.1:8080/icingaweb2 -path "$work/" -name dummymap -pass bench > "$work/last.out" &
    tool=$!
    peak=0
    while kill -0 "$tool" 2>/dev/null; do
      now=$(tree_kib)
      [ "$now" -gt "$peak" ] && peak=$now
      sleep 0.1
    done
    wait "$tool" || cat "$work/last.out"
    echo "$browser dummymap $(cat "$work/time") s peak $((peak / 1024)) MiB"
  done
done
SCRIPT
chmod +x "$work/browsers.sh"

echo "diagram  wall time  peak RSS of pantograph"
tests/support/sandbox.sh "$work/bench.sh" 2>&1
echo
echo "browser  diagram  wall time  peak memory (PSS) of the tool and the browser's processes"
build="$build" work="$work" runs="$runs" tests/support/sandbox.sh "$work/browsers.sh" 2>&1
rm -rf "$work"
