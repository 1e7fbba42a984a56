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
# Then a browser of the run's own (-private-browser) against the port, with each browser: a
# cold single run and a list of 10, the two kinds of run taking turns so that both meet the
# same load of the machine; the median of each and their ratio.
# Last, the tool with -private-browser against the peer, Playwright (playwright-core from the
# npm registry, installed into out/peer, driving the same Debian browser): one diagram, lists of
# 10 and 50, each browser, taking turns, cold; the median wall time of each and their ratio, the
# processor time of the whole run (the tool or Node.js, and the browser's tree), the browser's
# peak memory and whether both wrote the same thumbnails.
# Not part of the tests; RUNS sets the runs per diagram and browser, BINARY another build of
# the tool to time in the first rows and the peer rows (its file name must be pantograph),
# ONLY=NAME runs one section alone (runs, browsers, private, peer; metrics, the metrics file's
# cost, and tabs, lists with -tabs N after LIST, TABS_LIST and BROWSER, run only so). In the
# peer rows TABS=N adds -tabs N to the tool's lists, PEER_VERSION another playwright-core. For
# two cores: taskset -c 0,1 in front.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
scripts/install-deps.sh benchmark
build="$(pwd)/${BUILD_DIR:-build}"
binary="${BINARY:-$build/pantograph}"
work="$(mktemp -d /tmp/pantograph-bench-XXXXXX)"
runs="${RUNS:-5}"
groups=""
trap 'if [ -n "$groups" ]; then rmdir "$groups"/* "$groups" 2> /dev/null || true; fi; rm -rf "$work"' EXIT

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
# What the peer and the tabs rows share: the stand-in, the lists, the median and one measured
# cold run.
cat > "$work/common.sh" <<'SCRIPT'
"$build/standin/tessel-standin" --port 8080 --pass bench > "$work/standin.out" 2>/dev/null &
for i in $(seq 100); do grep -q listening "$work/standin.out" && break; sleep 0.05; done
sizes="4000x3000 640x480 1200x800 300x200 1600x900 800x600 2000x1500 400x300 1024x768 1920x1080"
names() {  # the first $1 of the sizes, each pass over them a pixel wider
  local list="" k s
  for k in $(seq 0 $(( ($1 - 1) / 10 ))); do
    for s in $sizes; do list="$list,size-$((${s%x*} + k))x${s#*x}"; done
  done
  echo "$list" | cut -d, -f2-$(($1 + 1))
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# KiB of proportional set size of every browser process now.
browser_kib() {
  local files
  files=$(grep -l '^chrom' /proc/[0-9]*/comm 2>/dev/null | sed 's#/comm$#/smaps_rollup#')
  [ -n "$files" ] && awk '/^Pss:/ { s += $2 } END { print s + 0 }' $files 2>/dev/null || echo 0
}
# One cold run of a command, in a cgroup of its own when there is one: appends "wall-s cpu-s
# peak-MiB" to $1. The processor time is the whole run's: the tool or Node.js, and the browser.
measure() {
  local times=$1 group="" start end pid peak=0 now cpu=-
  shift
  if [ -n "$groups" ]; then group="$groups/run"; mkdir -p "$group"; fi
  start=$(date +%s.%N)
  ( [ -n "$group" ] && echo $BASHPID > "$group/cgroup.procs"; exec "$@" ) > "$work/last.out" 2>&1 &
  pid=$!
  while kill -0 $pid 2>/dev/null; do
    now=$(browser_kib)
    [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.2
  done
  wait $pid || { echo "failed: $*" >&2; cat "$work/last.out" >&2; }
  end=$(date +%s.%N)
  if [ -n "$group" ]; then
    for i in $(seq 100); do [ -z "$(cat "$group/cgroup.procs")" ] && break; sleep 0.05; done
    if [ "$cgroup_kind" = 2 ]; then cpu=$(awk '$1 == "usage_usec" { print $2 / 1e6 }' "$group/cpu.stat")
    else cpu=$(awk '{ print $1 / 1e9 }' "$group/cpuacct.usage"); fi
    rmdir "$group"
  fi
  echo "$(awk "BEGIN { print $end - $start }") $cpu $((peak / 1024))" >> "$times"
}
SCRIPT

# The tool against the peer: the same diagrams, the same browser, taking turns (who goes first
# changes every round), each run cold.
cat > "$work/peer.sh" <<'SCRIPT'
#!/bin/bash
set -u
. "$work/common.sh"
# The -tabs rows: with TABS=N the tool's lists load N diagrams at a time (-tabs N), for the
# goals of several tabs against the peer's one page; the tool's memory column is then the
# browser's peak with N tabs. Unset, the lists run as today.
tabs=""
[ -n "${TABS:-}" ] && tabs="-tabs $TABS"
cd "$peer"
for browser in chromium chromium-headless-shell; do
  mkdir -p "$work/path-$browser"
  ln -sf "/usr/bin/$browser" "$work/path-$browser/$browser"
  ln -sf /usr/bin/pkill "$work/path-$browser/pkill"
  for kind in single 10 50; do
    rm -rf "$work/tool" "$work/peer" "$work"/*.times
    mkdir -p "$work/tool" "$work/peer"
    if [ $kind = single ]; then
      ours=(-name dummymap) theirs=(node one-diagram.mjs http://127.0.0.1:8080/icingaweb2 "$work/peer/" dummymap)
      label="1 diagram"
    else
      ours=(-names "$(names $kind)" $tabs) theirs=(node list.mjs http://127.0.0.1:8080/icingaweb2 "$work/peer/" "$(names $kind)")
      label="list of $kind${tabs:+, $tabs}"
    fi
    for run in $(seq "$runs"); do
      for turn in $( [ $((run % 2)) = 1 ] && echo "tool peer" || echo "peer tool"); do
        if [ $turn = tool ]; then
          measure "$work/tool.times" env PATH="$work/path-$browser" "$binary" -private-browser \
            -address http://127.0.0.1:8080/icingaweb2 -path "$work/tool/" -pass bench "${ours[@]}"
        else
          measure "$work/peer.times" env BROWSER="$browser" PEER_PASS=bench "${theirs[@]}"
        fi
      done
    done
    same=yes
    for png in "$work"/tool/*.png; do cmp -s "$png" "$work/peer/${png##*/}" || same=no; done
    [ "$(ls "$work/tool" | wc -l)" = "$(ls "$work/peer" | wc -l)" ] || same=no
    col() { cut -d' ' -f"$2" "$work/$1.times" | median | awk -v f="$3" '{ print ($1 == "-") ? "-" : sprintf(f, $1) }'; }
    tw=$(col tool 1 %.2f) pw=$(col peer 1 %.2f) tc=$(col tool 2 %.2f) pc=$(col peer 2 %.2f) tm=$(col tool 3 %d) pm=$(col peer 3 %d)
    printf '%-24s %-18s %6.2f s %6.2f s  %5.2f   %6s s %6s s  %5s MiB %5s MiB  %s\n' "$browser" "$label" "$tw" "$pw" \
      "$(awk "BEGIN { print $tw / $pw }")" "$tc" "$pc" "$tm" "$pm" "$same"
  done
done
SCRIPT
chmod +x "$work/peer.sh"

# The peer's own directory: playwright-core (never a browser download: it drives Debian's) and
# its two scripts. The newest release that the Node.js at hand supports, unless PEER_VERSION.
peer_setup() {
  peer="$(pwd)/out/peer"
  local version="${PEER_VERSION:-}"
  if [ -z "$version" ]; then
    version=1.65.1
    [ "$(node -p 'process.versions.node.split(".")[0]')" -ge 20 ] || version=1.61.1
  fi
  mkdir -p "$peer"
  if [ "$(node -p "require('$peer/node_modules/playwright-core/package.json').version" 2>/dev/null)" != "$version" ]; then
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix "$peer" --no-save --no-package-lock --no-audit --no-fund \
      "playwright-core@$version" > /dev/null
  fi
  cp scripts/peer/*.mjs "$peer/"
  echo "tool: $binary; peer: playwright-core $version on Node.js $(node --version)"
}

# A cgroup hierarchy that counts processor time (cgroup 2, else version 1's cpuacct), for the
# processor time of whole runs; without one (not root, say) those columns stay empty.
cgroup_setup() {
  local root="" kind="" dir type options
  while read -r _ dir type options _; do
    if [ "$type" = cgroup2 ] && [ "$kind" != 2 ]; then root=$dir kind=2; fi
    if [ "$type" = cgroup ] && [[ ",$options," == *,cpuacct,* ]] && [ "$kind" != 2 ]; then root=$dir kind=1; fi
  done < /proc/self/mounts
  groups="" cgroup_kind=$kind
  if [ -n "$root" ] && mkdir "$root/pantograph-bench-$$" 2> /dev/null; then groups="$root/pantograph-bench-$$"; fi
}

# The tabs rows (ONLY=tabs, and only then), for the default of the list unit: a list of
# LIST diagrams (default 20) with a browser of the run's own, for each -tabs N of TABS_LIST
# (default "1 2 3 4 6 8"), the values of N taking turns in each round; the median wall time, the
# time against -tabs 1, the processor time of the whole run, the browser's peak memory, what each
# tab beyond the first adds to it, and whether the thumbnails are the bytes of -tabs 1.
cat > "$work/tabs.sh" <<'SCRIPT'
#!/bin/bash
set -u
. "$work/common.sh"
list=$(names "${LIST:-20}")
values="${TABS_LIST:-1 2 3 4 6 8}"
browser="${BROWSER:-chromium}"
mkdir -p "$work/path"
ln -sf "/usr/bin/$browser" /usr/bin/pkill "$work/path/"
for run in $(seq "$runs"); do
  order=$values
  [ $((run % 2)) = 0 ] && order=$(echo $values | tr ' ' '\n' | tac | tr '\n' ' ')
  for n in $order; do
    rm -rf "$work/tabs-$n"; mkdir -p "$work/tabs-$n"
    measure "$work/tabs-$n.times" env PATH="$work/path" "$build/pantograph" -private-browser -tabs "$n" \
      -address http://127.0.0.1:8080/icingaweb2 -path "$work/tabs-$n/" -pass bench -names "$list"
  done
done
first=${values%% *}
col() { cut -d' ' -f"$2" "$work/tabs-$1.times" | median; }
base_wall=$(col "$first" 1) base_mem=$(col "$first" 3)
for n in $values; do
  same=yes
  for png in "$work/tabs-$first"/*.png; do cmp -s "$png" "$work/tabs-$n/${png##*/}" || same=no; done
  [ "$(ls "$work/tabs-$n" | wc -l)" = "$(ls "$work/tabs-$first" | wc -l)" ] || same=no
  wall=$(col "$n" 1) cpu=$(col "$n" 2) mem=$(col "$n" 3)
  per=-
  [ "$n" != "$first" ] && per=$(awk "BEGIN { printf \"%d\", ($mem - $base_mem) / ($n - $first) }")
  [ "$cpu" != - ] && cpu=$(printf %.2f "$cpu")
  printf '%-8s %7.2f s  %5.2f  %7s s  %5d MiB  %7s MiB  %s\n' "-tabs $n" "$wall" "$(awk "BEGIN { print $wall / $base_wall }")" \
    "$cpu" "$mem" "$per" "$same"
done
SCRIPT
chmod +x "$work/tabs.sh"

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

# The sections, in order; ONLY=NAME runs one alone. A new section: its script above, a line here.
section() {  # name title script
  [ -z "${ONLY:-}" ] || [ "$ONLY" = "$1" ] || return 0
  [ -n "$2" ] && echo "$2"
  build="$build" binary="$binary" work="$work" runs="$runs" peer="${peer:-}" groups="${groups:-}" cgroup_kind="${cgroup_kind:-}" \
    TABS="${TABS:-}" tests/support/sandbox.sh "$3" 2>&1
  echo
}
echo "$(nproc) cores for this run ($(getconf _NPROCESSORS_ONLN) on the machine), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
section runs "" "$work/bench.sh"
section browsers "browser  diagram  wall time  peak memory (PSS) of the tool and the browser's processes" "$work/browsers.sh"
section private "browser  run  median wall time over the port and with a browser of the run's own (-private-browser), $runs runs each" \
  "$work/private.sh"
if [ -z "${ONLY:-}" ] || [ "$ONLY" = peer ]; then
  peer_setup
  cgroup_setup
  section peer "$(printf '%-24s %-18s %8s %8s  %5s   %8s %8s  %9s %9s  %s' browser run tool peer ratio "tool CPU" "peer CPU" \
    "tool mem" "peer mem" "same thumbnails"; echo " (-private-browser against Playwright, medians of $runs, cold)")" "$work/peer.sh"
fi
if [ "${ONLY:-}" = tabs ]; then
  cgroup_setup
  section tabs "$(printf '%-8s %9s  %5s  %9s  %9s  %11s  %s' run "wall" "of 1" "CPU" "peak mem" "per tab" "same thumbnails"; \
    echo " (${BROWSER:-chromium}, -private-browser, list of ${LIST:-20}, medians of $runs)")" "$work/tabs.sh"
fi
# The metrics file's cost only when asked for.
if [ "${ONLY:-}" = metrics ]; then
  [ -x /usr/bin/python3 ] || { echo "needs /usr/bin/python3 (Debian package python3)" >&2; exit 1; }
  section metrics "list of 10, browser of the run's own (chromium): without and with -metrics" "$work/metrics.sh"
fi
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
