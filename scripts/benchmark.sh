#!/usr/bin/env bash
# Measures whole runs as cron makes them (browser started, login, capture, exit kill):
# wall time and peak memory of pantograph for a default (1200x800) and a large (4000x3000)
# diagram of the stand-in. The peak memory includes the browser, which the run starts and
# reaps. Then the list rows: 10 diagrams of mixed sizes as 10 single runs one after another
# against one run with -names, the time per diagram past the first, and the peak memory of the
# browser's whole process tree (the sum of its processes' proportional set sizes, sampled
# every 0.2 s) in runs of 1, 10 and 30 diagrams. Then the browsers side by side: chromium
# against the headless shell (chromium-headless-shell), same diagram, wall time and the peak of
# the memory that the tool's and the browser's processes hold together (sampled every 0.1 s).
# Last, a browser of the run's own (-private-browser) against the port, with each browser: a
# cold single run and a list of 10, the two kinds of run taking turns so that both meet the
# same load of the machine; the median of each and their ratio.
# Not part of the tests; RUNS sets the runs per diagram and browser, BINARY another build of
# the tool to time in the first rows (its file name must be pantograph), ONLY=private runs the
# last rows alone.
# ONLY=metrics times the metrics file's cost alone (see its section below).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
[ "${ONLY:-}" != metrics ] || [ -x /usr/bin/python3 ] || { echo "needs /usr/bin/python3 (Debian package python3)" >&2; exit 1; }
build="$(pwd)/${BUILD_DIR:-build}"
binary="${BINARY:-$build/pantograph}"
work="$(mktemp -d /tmp/pantograph-bench-XXXXXX)"
runs="${RUNS:-5}"

cat > "$work/bench.sh" <<SCRIPT
#!/bin/bash
set -u
"$build/standin/tessel-standin" --port 8080 --pass bench > "$work/standin.out" 2>/dev/null &
for i in \$(seq 100); do grep -q listening "$work/standin.out" && break; sleep 0.05; done
run() { "$binary" -address http://127.0.0.1:8080/icingaweb2 -path "$work/" -pass bench "\$@" > "$work/last.out" || cat "$work/last.out"; }
now() { date +%s.%N; }
calc() { awk "BEGIN { print \$1 }"; }

echo "diagram  wall time  peak RSS of pantograph"
for name in dummymap large; do
  for r in \$(seq $runs); do
    /usr/bin/time -f "\$name %e s %M KiB" "$binary" -address http://127.0.0.1:8080/icingaweb2 \
      -path "$work/" -name \$name -pass bench > "$work/last.out" || cat "$work/last.out"
  done
done

# Ten sizes; the 30-diagram list takes each three times, a pixel wider each time. The largest
# comes first, so that every list holds it: the peak of a run follows its largest capture, and
# the lists of 1, 10 and 30 then differ only in how many diagrams the one tab has shown.
sizes="4000x3000 640x480 1200x800 300x200 1600x900 800x600 2000x1500 400x300 1024x768 1920x1080"
names() {
  local list="" k w h
  for k in \$(seq 0 \$(( (\$1 - 1) / 10 ))); do
    for s in \$sizes; do
      w=\${s%x*}; h=\${s#*x}
      list="\$list,size-\$((w + k))x\$h"
    done
  done
  echo "\$list" | cut -d, -f2-\$((\$1 + 1))
}

# The browser's process tree: every process whose command name begins with "chrom".
sample() {
  local peak=0 total files
  while [ ! -e "$work/stop" ]; do
    files=\$(grep -l '^chrom' /proc/[0-9]*/comm 2>/dev/null | sed 's#/comm\$#/smaps_rollup#')
    total=\$( [ -n "\$files" ] && awk '/^Pss:/ { s += \$2 } END { print s + 0 }' \$files 2>/dev/null || echo 0)
    [ "\${total:-0}" -gt "\$peak" ] && peak=\$total
    echo "\$peak" > "$work/peak"
    sleep 0.2
  done
}

echo
echo "list of 10 diagrams (\$(names 10))"
start=\$(now)
for name in \$(names 10 | tr , ' '); do run -name "\$name"; done
singles=\$(calc "\$(now) - \$start")
start=\$(now); run -names "\$(names 10)"; list=\$(calc "\$(now) - \$start")
printf '10 single runs  %.1f s\n10 in one run   %.1f s  (%.2f of the single runs)\n' "\$singles" "\$list" \$(calc "\$list / \$singles")

declare -A took
for n in 1 10 30; do
  start=\$(now); run -names "\$(names \$n)"; took[\$n]=\$(calc "\$(now) - \$start")
done
printf 'one run of 1, 10, 30 diagrams  %.1f s, %.1f s, %.1f s; per diagram past the first %.2f s (1 to 10), %.2f s (10 to 30)\n' \
  "\${took[1]}" "\${took[10]}" "\${took[30]}" \$(calc "(\${took[10]} - \${took[1]}) / 9") \
  \$(calc "(\${took[30]} - \${took[10]}) / 20")

for n in 1 10 30; do
  rm -f "$work/stop" "$work/peak"; sample & sampler=\$!
  run -names "\$(names \$n)"
  touch "$work/stop"; wait \$sampler
  peak[\$n]=\$(cat "$work/peak")
done
printf 'browser tree peak PSS after 1, 10, 30 diagrams  %d MiB, %d MiB, %d MiB  (30 against 1: %.2f)\n' \
  \$((peak[1] / 1024)) \$((peak[10] / 1024)) \$((peak[30] / 1024)) \$(calc "\${peak[30]} / \${peak[1]}")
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

# The browser of the run's own against the port: the same runs, taking turns.
cat > "$work/private.sh" <<'SCRIPT'
#!/bin/bash
set -u
"$build/standin/tessel-standin" --port 8080 --pass bench > "$work/standin.out" 2>/dev/null &
for i in $(seq 100); do grep -q listening "$work/standin.out" && break; sleep 0.05; done
list=size-4000x3000,size-640x480,size-1200x800,size-300x200,size-1600x900,size-800x600,size-2000x1500,size-400x300,size-1024x768,size-1920x1080
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for browser in chromium chromium-headless-shell; do
  mkdir -p "$work/path-$browser"
  ln -sf "/usr/bin/$browser" "$work/path-$browser/$browser"
  ln -sf /usr/bin/pkill "$work/path-$browser/pkill"
  for kind in single list; do
    what="-name dummymap"
    [ "$kind" = list ] && what="-names $list"
    rm -f "$work/port.times" "$work/own.times"
    for run in $(seq "$runs"); do
      for mode in port own; do
        flag=""
        [ "$mode" = own ] && flag=-private-browser
        start=$(date +%s.%N)
        PATH="$work/path-$browser" "$build/pantograph" $flag -address http://127.0.0.1:8080/icingaweb2 -path "$work/$mode-" \
          $what -pass bench > "$work/last.out" || cat "$work/last.out"
        awk "BEGIN { print $(date +%s.%N) - $start }" >> "$work/$mode.times"
      done
    done
    port=$(median < "$work/port.times")
    own=$(median < "$work/own.times")
    # The thumbnails of both kinds of run are the same bytes.
    same=yes
    for png in "$work"/port-*.png; do cmp -s "$png" "$work/own-${png#$work/port-}" || same=no; done
    printf '%-24s %-6s  port %5.1f s  own %5.1f s  (%.2f of the port'"'"'s)  same thumbnails: %s\n' \
      "$browser" "$kind" "$port" "$own" "$(awk "BEGIN { print $own / $port }")" "$same"
    rm -f "$work"/port-*.png "$work"/own-*.png
  done
done
SCRIPT
chmod +x "$work/private.sh"
# The cost of the metrics file (ONLY=metrics, and only then): a list of 10 with a browser of the
# run's own, as the units run it, with and without -metrics, the two taking turns. The tool's
# own processor time (user + system of all its threads, not the browser's) is read from its
# /proc entry once it has exited and before it is reaped (waitid with WNOWAIT).
cat > "$work/metrics.sh" <<'SCRIPT'
#!/bin/bash
set -u
"$build/standin/tessel-standin" --port 8080 --pass bench > "$work/standin.out" 2>/dev/null &
for i in $(seq 100); do grep -q listening "$work/standin.out" && break; sleep 0.05; done
list=size-4000x3000,size-640x480,size-1200x800,size-300x200,size-1600x900,size-800x600,size-2000x1500,size-400x300,size-1024x768,size-1920x1080
measure() {  # measure ARGS...: "WALL CPU" of one run of the tool, in seconds
  /usr/bin/python3 - "$@" <<'PY'
import os, sys, time
start = time.monotonic()
pid = os.fork()
if pid == 0:
    fd = os.open(os.environ["work"] + "/last.out", os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    os.dup2(fd, 1)
    os.execv(sys.argv[1], sys.argv[1:])
os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
wall = time.monotonic() - start
fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime
os.waitpid(pid, 0)
print(f"{wall:.3f} {cpu:.2f}")
PY
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mkdir -p "$work/path" "$work/metrics"
ln -sf /usr/bin/chromium /usr/bin/pkill "$work/path/"
rm -f "$work"/without.* "$work"/with.*
for run in $(seq "$runs"); do
  for mode in without with; do
    extra=""
    [ "$mode" = with ] && extra="-metrics $work/metrics/pantograph.prom"
    read -r wall cpu < <(PATH="$work/path" measure "$build/pantograph" -private-browser \
      -address http://127.0.0.1:8080/icingaweb2 -path "$work/" -names $list -pass bench $extra)
    echo "$wall" >> "$work/$mode.wall"
    echo "$cpu" >> "$work/$mode.cpu"
  done
done
for mode in without with; do
  printf '%-16s wall %6.2f s  tool CPU %5.2f s  (medians of %s)\n' "$mode -metrics" "$(median < "$work/$mode.wall")" \
    "$(median < "$work/$mode.cpu")" "$runs"
done
echo "the file: $(wc -c < "$work/metrics/pantograph.prom") bytes, $(grep -vc '^#' "$work/metrics/pantograph.prom") samples"
SCRIPT
chmod +x "$work/metrics.sh"
if [ "${ONLY:-}" = metrics ]; then
  echo "list of 10, browser of the run's own (chromium): without and with -metrics"
  build="$build" work="$work" runs="$runs" tests/support/sandbox.sh "$work/metrics.sh" 2>&1
  rm -rf "$work"
  exit 0
fi

if [ "${ONLY:-}" != private ]; then
  tests/support/sandbox.sh "$work/bench.sh" 2>&1
  echo
  echo "browser  diagram  wall time  peak memory (PSS) of the tool and the browser's processes"
  build="$build" work="$work" runs="$runs" tests/support/sandbox.sh "$work/browsers.sh" 2>&1
  echo
fi
echo "browser  run  median wall time over the port and with a browser of the run's own (-private-browser), $runs runs each"
build="$build" work="$work" runs="$runs" tests/support/sandbox.sh "$work/private.sh" 2>&1
rm -rf "$work"
