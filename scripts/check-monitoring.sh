#!/usr/bin/env bash
# Shows what the monitoring tools make of the tool's metrics and of the monitoring examples, with
# Debian's packages: the node exporter's textfile collector, started on loopback and pointed at
# the metrics directory, after each kind of run (a successful one, a list with a failed diagram,
# an interrupted one, a name with '"', '\' and 'ä', the list unit's file beside the template
# units'); promtool on the alerting rules; icinga2 daemon -C on the Icinga 2 example; the
# file_age plugin on a fresh and an old thumbnail. The runs use the real browser against the
# stand-in front end, in namespaces of their own (their own loopback, port 9222 and 9100).
# Needs root (namespaces) and the build (scripts/build.sh, in build/ or $BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(pwd)/${BUILD_DIR:-build}"
[ -x "$build/pantograph" ] && [ -x "$build/standin/tessel-standin" ] || { echo "run scripts/build.sh first" >&2; exit 1; }
scripts/install-deps.sh
work="$(mktemp -d /tmp/pantograph-monitoring-XXXXXX)"
# KEEP=1 keeps the work directory (the thumbnails, the files, the node exporter's log).
trap '[ "${KEEP:-0}" = 1 ] && echo "kept: $work" || rm -rf "$work"' EXIT
chmod 0755 "$work"

cat > "$work/runs.sh" <<'SCRIPT'
#!/bin/bash
set -u
P=$1/pantograph; W=$2
mkdir -p $W/out $W/metrics
$1/standin/tessel-standin --port 8080 --pass secret > $W/standin.out 2>&1 &
prometheus-node-exporter --web.listen-address=127.0.0.1:9100 --collector.disable-defaults --collector.textfile \
  --collector.textfile.directory=$W/metrics > $W/exporter.log 2>&1 &
for i in $(seq 100); do grep -q listening $W/standin.out && curl -sf -o /dev/null http://127.0.0.1:9100/metrics && break; sleep 0.05; done
run() {  # run FILE ARGS...: a run that writes metrics/FILE, then what the node exporter shows of it
  local file=$1
  shift
  "$P" -private-browser -address http://127.0.0.1:8080/icingaweb2 -path $W/out/ -pass secret -metrics $W/metrics/$file "$@" \
    > $W/run.out 2>&1
  show "$file" $?
}
show() {  # show FILE STATUS
  echo "== $1: exit status $2"
  curl -sf http://127.0.0.1:9100/metrics > $W/scrape
  grep -F "\"$W/metrics/$1\"" $W/scrape | grep '^node_textfile_mtime' | sed 's/^/   /'
  grep '^node_textfile_scrape_error' $W/scrape | sed 's/^/   /'
  # The file's own series as the node exporter shows them.
  grep -v '^#' $W/metrics/$1 | while IFS= read -r line; do
    series=${line% *}
    grep -F "$series " $W/scrape | sed 's/^/   /' || echo "   MISSING: $series"
  done
}
run pantograph@core-network.prom -name core-network
run pantograph.prom -names dc-east,nosvg,dc-west
# "silent" never announces itself: the stop comes while the run waits for it.
"$P" -debug -private-browser -address http://127.0.0.1:8080/icingaweb2 -path $W/out/ -pass secret -name silent \
  -metrics $W/metrics/pantograph@silent.prom > $W/run.out 2>&1 & pid=$!
for i in $(seq 200); do grep -q 'Loading diagram silent' $W/run.out 2>/dev/null && break; sleep 0.05; done
kill -TERM $pid; wait $pid; show pantograph@silent.prom $?
run "pantograph@escaped.prom" -name "$(printf 'size-304x201 "q" \\ \303\244')"
cp "$W/out/$(printf 'size-304x201 "q" \\ \303\244').png" $W/escaped.png
echo "== all four files side by side"
curl -sf http://127.0.0.1:9100/metrics > $W/scrape
grep -E '^node_textfile_(scrape_error|mtime)' $W/scrape | sed 's/^/   /'
echo "   pantograph series: $(grep -c '^pantograph_' $W/scrape), in the files: $(cat $W/metrics/*.prom | grep -vc '^#')"
echo "   exporter log lines about a series collected before: $(grep -c 'collected before' $W/exporter.log)"
SCRIPT
chmod +x "$work/runs.sh"
tests/support/sandbox.sh "$work/runs.sh" "$build" "$work"

echo "== promtool check rules examples/pantograph-alerts.yml"
promtool check rules examples/pantograph-alerts.yml 2>&1 | sed 's/^/   /'
echo "== promtool test rules tests/monitoring/pantograph-alerts.test.yml"
(cd tests/monitoring && promtool test rules pantograph-alerts.test.yml 2>&1 | sed 's/^/   /')
echo "== icinga2 daemon -C (the stock configuration, the example and a host), then file_age"
tests/support/sandbox.sh tests/monitoring/check_examples.sh "$(pwd)" 2>&1 | sed 's/^/   /'
touch "$work/fresh.png"
touch -d '2 hours ago' "$work/old.png"
for file in fresh old; do
  echo "   check_file_age -w 900 -c 1800 -f $file.png: $(/usr/lib/nagios/plugins/check_file_age -w 900 -c 1800 \
    -f "$work/$file.png" | sed "s#$work/##"; echo "(exit ${PIPESTATUS[0]})")"
done
