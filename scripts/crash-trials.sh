#!/usr/bin/env bash
# Crash trials: whole runs against the stand-in front end and the real browser, each in
# namespaces of its own, over the port and with a browser of the run's own (-private-browser).
# Per way it prints: an undisturbed list of 10 diagrams; the same list with the page's renderer
# killed once the third thumbnail is written (while the fourth loads), and with the browser's
# main process killed then; each with its wall time, the thumbnails written and what was left
# behind (browser processes, private directories). Then single runs whose renderer is killed
# during the load wait: the time from the kill to the run's end, the status and whether the old
# thumbnail stayed. Not part of the tests; RUNS sets the runs per row (default 3), BROWSER the
# browser (default chromium).
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${RUNS:-3}"
browser="${BROWSER:-chromium}"
build="$(pwd)/${BUILD_DIR:-build}"
[ -n "${SKIP_BUILD:-}" ] || scripts/build.sh > /dev/null
sandbox="$(pwd)/tests/support/sandbox.sh"
work="$(mktemp -d /tmp/pg-crash-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/path"
ln -s "/usr/bin/$browser" "$work/path/$browser"
ln -s /usr/bin/pkill "$work/path/pkill"

# One trial in namespaces of its own: $1 the way (port, own), $2 what is killed (none, renderer,
# browser, single), $3 its number. Prints one line: seconds, thumbnails written, status, browser
# processes left, private directories left, and for single runs the seconds from the kill.
trial() {
  local way=$1 kill=$2 dir="$work/$1-$2-$3"
  mkdir -p "$dir/out" "$dir/tmp"
  cat > "$dir/trial.sh" <<SCRIPT
#!/bin/bash
cd "$dir"
"$build/standin/tessel-standin" --port 8080 --pass trial --delay-ms \$([ $kill = single ] && echo 3000 || echo 300) > standin.out 2>&1 &
for i in \$(seq 100); do grep -q listening standin.out && break; sleep 0.05; done
flags=""; [ $way = own ] && flags=-private-browser
names=\$(for i in \$(seq 10); do printf 'size-%dx300,' \$((400 + i)); done); names=\${names%,}
what="-names \$names"; [ $kill = single ] && { what="-name size-500x300"; echo old > out/size-500x300.png; }
start=\$(date +%s.%N)
PATH="$work/path" TMPDIR="$dir/tmp" "$build/pantograph" -debug -address http://127.0.0.1:8080/icingaweb2 -path "$dir/out/" \$what \\
  -pass trial \$flags > run.out 2>&1 &
run=\$!
case $kill in
  renderer) marker="Navigating to.*size-404x300"; pattern=--type=renderer; pause=0.15 ;;
  browser) marker="Navigating to.*size-404x300"; pattern=--remote-debugging; pause=0 ;;
  single) marker="Loading diagram size-500x300"; pattern=--type=renderer; pause=0 ;;
  *) marker="" ;;
esac
if [ -n "\$marker" ]; then
  for i in \$(seq 1200); do grep -q "\$marker" run.out && break; sleep 0.02; done
  sleep \$pause
  killed=\$(date +%s.%N)
  pkill -KILL -f -- "\$pattern"
fi
wait \$run; status=\$?
end=\$(date +%s.%N)
left=\$(ps -eo stat=,comm= | awk '\$1 !~ /^Z/ && (\$2 ~ /chrom/ || \$2 ~ /headless/)' | wc -l)
written=\$(ls out | grep -vc '^size-500x300.png$' || true)
[ $kill = single ] && written=\$([ "\$(cat out/size-500x300.png)" = old ] && echo kept || echo replaced)
since=\$([ -n "\${killed:-}" ] && awk "BEGIN { printf \\"%.1f\\", \$end - \$killed }" || echo -)
printf '%.1f %s %s %s %s %s\n' "\$(awk "BEGIN { print \$end - \$start }")" "\$written" "\$status" "\$left" "\$(ls tmp | wc -l)" "\$since"
SCRIPT
  chmod +x "$dir/trial.sh"
  "$sandbox" "$dir/trial.sh"
}

echo "way   killed    wall time  written  status  browsers left  directories left  from the kill to the end"
for way in port own; do
  for kill in none renderer browser single; do
    for n in $(seq "$runs"); do
      read -r wall written status left dirs since <<< "$(trial $way $kill $n)"
      printf '%-5s %-9s %6s s   %-7s  %-6s  %-13s  %-16s  %s\n' "$way" "$kill" "$wall" "$written" "$status" "$left" "$dirs" "$since"
    done
  done
done
