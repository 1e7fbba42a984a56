#!/usr/bin/env bash
# Fault trials: whole runs against the stand-in front end and the real browser, each in
# namespaces of its own, with the browser frozen (SIGSTOP on every chromium process) at one
# step of the run. Per row it prints the worst time from the run's start to its exit and from
# the freeze to the exit, how many runs took over 100 s or did not end with status 1, how many
# left a browser process or a private directory behind, and how many next runs (a normal run
# right after, in the same namespaces) failed or did not find the port free. Not part of the
# tests. REPEAT sets the runs per row (default 10), ROWS the rows (default all), and every row
# runs side by side with the others.
set -euo pipefail
cd "$(dirname "$0")/.."
repeat="${REPEAT:-10}"
rows="${ROWS:-connect setup navigation load screenshot}"
build="$(pwd)/${BUILD_DIR:-build}"
[ -n "${SKIP_BUILD:-}" ] || scripts/build.sh
freeze="$(pwd)/tests/support/freeze_browser.sh"
sandbox="$(pwd)/tests/support/sandbox.sh"
# Short, so that the private directories stay where the run is told to put them.
work="$(mktemp -d /tmp/pg-faults-XXXXXX)"

# Per row: the marker line after which the browser is frozen, the pause after it ("port":
# until the debugging port takes connections), the diagram, and the stand-in's options.
row_setup() {
  case $1 in
    connect) echo "Failed attempt 3/15|port|dummymap|" ;;
    setup) echo "[DEBUG] Browser remote version:|0|dummymap|" ;;
    navigation) echo "[DEBUG] Navigating to|0|dummymap|" ;;
    load) echo "[Tessel] Loading diagram|1|dummymap|--delay-ms 30000" ;;
    screenshot) echo "[DEBUG] Taking Screenshot|0|size-6000x4000|" ;;
    *) echo "unknown row $1" >&2; exit 2 ;;
  esac
}

# One trial in namespaces of its own; its findings are files in its directory.
trial() {
  local row=$1 n=$2 dir="$work/$1-$2"
  IFS='|' read -r marker delay name standin_args <<< "$(row_setup "$row")"
  mkdir -p "$dir/tmp" "$dir/out"
  cat > "$dir/trial.sh" <<SCRIPT
#!/bin/bash
cd "$dir"
"$build/standin/tessel-standin" --port 8080 --pass trial $standin_args > standin.out 2> standin.err &
"$build/standin/tessel-standin" --port 8081 --pass trial > next-standin.out 2> next-standin.err &
for i in \$(seq 100); do grep -q listening standin.out && grep -q listening next-standin.out && break; sleep 0.05; done
address=http://127.0.0.1:8080/icingaweb2
date +%s.%N > started
FREEZE_TIME_FILE="$dir/frozen" TMPDIR="$dir/tmp" "$freeze" "$marker" $delay \\
  "$build/pantograph" -debug -address \$address -path "$dir/out/" -name $name -pass trial > run.out 2> run.err
echo \$? > status
date +%s.%N > ended
ps -eo stat=,comm= | awk '\$2 == "chromium" && \$1 !~ /^Z/' | wc -l > browsers-at-exit
sleep 2
ps -eo stat=,comm= | awk '(\$2 == "chromium" || \$2 ~ /^chrome_crash/) && \$1 !~ /^Z/' | wc -l > browsers-left
ls "$dir/tmp" | wc -l > dirs-left
TMPDIR="$dir/tmp" "$build/pantograph" -debug -address http://127.0.0.1:8081/icingaweb2 -path "$dir/out/" -pass trial > next.out 2>&1
echo \$? > next-status
SCRIPT
  chmod +x "$dir/trial.sh"
  "$sandbox" "$dir/trial.sh" > "$dir/sandbox.out" 2>&1 || true
}

run_row() {
  local row=$1
  # The rows start a little apart: browsers starting all at once on a small machine can take
  # longer than the connect loop waits.
  sleep "$2"
  for n in $(seq "$repeat"); do
    trial "$row" "$n"
    echo "$row $n: status $(cat "$work/$row-$n/status" 2>/dev/null || echo -)" >&2
  done
}

offset=0
for row in $rows; do
  run_row "$row" "$offset" &
  offset=$((offset + 15))
done
wait

echo "runs: runs in which the browser was frozen (missed: the run ended or failed before);"
echo "worst s: from the run's start to its exit; freeze→exit: from the freeze to the exit;"
echo "browsers, dirs: runs that left a browser process or a private directory behind;"
echo "next bad: runs after which the next run did not find the port free or failed"
printf '%-11s %4s %6s %8s %12s %9s %9s %9s %5s %9s\n' row runs missed "worst s" "freeze→exit" "over 100" "status≠1" browsers dirs "next bad"
for row in $rows; do
  runs=0 missed=0 worst=0 worst_frozen=0 over=0 not1=0 browsers=0 dirs=0 next_bad=0
  for n in $(seq "$repeat"); do
    dir="$work/$row-$n"
    if [ ! -f "$dir/status" ] || [ ! -f "$dir/frozen" ]; then missed=$((missed + 1)); continue; fi
    runs=$((runs + 1))
    ended=$(cat "$dir/ended")
    took=$(awk -v a="$(cat "$dir/started")" -v b="$ended" 'BEGIN { print b - a }')
    frozen_took=$(awk -v a="$(cat "$dir/frozen")" -v b="$ended" 'BEGIN { print b - a }')
    worst=$(awk -v a="$took" -v b="$worst" 'BEGIN { print (a > b ? a : b) }')
    worst_frozen=$(awk -v a="$frozen_took" -v b="$worst_frozen" 'BEGIN { print (a > b ? a : b) }')
    [ "$(awk -v a="$took" 'BEGIN { print (a > 100) }')" = 1 ] && over=$((over + 1))
    [ "$(cat "$dir/status")" = 1 ] || not1=$((not1 + 1))
    [ "$(cat "$dir/browsers-left")" = 0 ] || browsers=$((browsers + 1))
    [ "$(cat "$dir/dirs-left")" = 0 ] || dirs=$((dirs + 1))
    if [ "$(cat "$dir/next-status")" != 0 ] || ! grep -q "Failed attempt 1/15" "$dir/next.out"; then next_bad=$((next_bad + 1)); fi
  done
  printf '%-11s %4d %6d %8.1f %12.1f %9d %9d %9d %5d %9d\n' "$row" "$runs" "$missed" "$worst" "$worst_frozen" "$over" "$not1" "$browsers" "$dirs" "$next_bad"
done
echo
echo "errors seen (row: count × line):"
for row in $rows; do
  for n in $(seq "$repeat"); do
    [ -f "$work/$row-$n/frozen" ] && grep '^\[ERROR\]' "$work/$row-$n/run.out"
  done | sort | uniq -c | sed "s/^ */  $row: /"
done
if [ -n "${KEEP:-}" ]; then echo "trial files kept in $work"; else rm -rf "$work"; fi
