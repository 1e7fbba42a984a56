#!/usr/bin/env bash
# What the browser's switches for background work cost or save in runs with -private-browser:
# the processor time of the browser's whole process tree (user + system of the browser and every
# process it starts, crash handlers included, read from a cgroup of its own) for one list of 10
# diagrams (DIAGRAMS=N another length), and whether the thumbnails stay the same bytes.
#
# The browser on the tool's PATH is a wrapper that moves itself into a fresh cgroup and execs the
# real one. It takes out of the tool's command line the switches that the tool adds for a browser
# of its own (src/browser/private_browser_switches.hpp), so that "today" is the command line
# without them whichever build runs, and adds those of the row: one candidate switch, "kept" (the
# header's set) or "all" (every candidate). Rows take turns within each round, so that all meet
# the same load of the machine. Per row: the median tree CPU over RUNS rounds (per list and per
# diagram), its difference from "today", the median wall time, how many renderers for the
# browser's own pages (--top-chrome-webui) were seen, and whether every thumbnail (plain, and
# with -scale and -fit once per row) is the same bytes as today's.
#
# Then the build as it is against the same build without its switches (the goal row), and with
# BASELINE=path another build of the tool (for example the one before the switches) as it is.
#
# Not part of the tests. RUNS rounds (default 5), BROWSERS (default "chromium"; also
# chromium-headless-shell), BINARY the tool (default the build's), ONLY=goal skips the
# candidate rows, CANDIDATES a blank-separated list in place of the built-in one, ON_TOP=1 tries
# each candidate on top of the kept ones. KEEP=1 keeps the thumbnails and times in /tmp. For two
# cores: taskset -c 0,1 scripts/switch-trials.sh
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${SKIP_BUILD:-}" ] || scripts/build.sh > /dev/null
build="$(pwd)/${BUILD_DIR:-build}"
binary="$(realpath "${BINARY:-$build/pantograph}")"
baseline="${BASELINE:+$(realpath "$BASELINE")}"
runs="${RUNS:-5}"
browsers="${BROWSERS:-chromium}"
header=src/browser/private_browser_switches.hpp

# The candidates: the switches that the Node.js automation libraries pass to turn background
# features off, the features among them one by one, and what takes the omnibox popups' renderer
# away. Left out: switches that change what is drawn (--force-color-profile, --blink-settings),
# how a page behaves (pop-ups, reposts, input before commit) or that apply to other systems.
default_candidates=(
  --no-startup-window
  --disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup
  --disable-background-networking
  --disable-component-update
  --disable-default-apps
  --disable-sync
  --disable-features=Translate
  --no-first-run
  --no-default-browser-check
  --disable-background-timer-throttling
  --disable-renderer-backgrounding
  --disable-backgrounding-occluded-windows
  --disable-field-trial-config
  --disable-back-forward-cache
  --disable-breakpad
  --disable-crash-reporter
  --disable-component-extensions-with-background-pages
  --disable-client-side-phishing-detection
  --disable-domain-reliability
  --disable-hang-monitor
  --disable-ipc-flooding-protection
  --metrics-recording-only
  --password-store=basic
  --no-service-autorun
  --disable-search-engine-choice-screen
  --mute-audio
  --disable-stack-profiler
  --disable-dev-shm-usage
  --disable-features=OptimizationHints
  --disable-features=MediaRouter
  --disable-features=OptimizationHints,NetworkTimeServiceQuerying,AimEnabled,PreconnectToSearch,MediaRouter,LensOverlay
)
if [ -n "${CANDIDATES:-}" ]; then read -r -a candidates <<< "$CANDIDATES"; else candidates=("${default_candidates[@]}"); fi
[ "${ONLY:-}" = goal ] && candidates=()
kept=$(sed -n '/privateBrowserSwitches\[\]/,/};/p' "$header" 2> /dev/null | grep -o '"--[^"]*"' | tr -d '"' | tr '\n' ' ' || true)

# A cgroup hierarchy that counts processor time: cgroup 2 (cpu.stat), else version 1's cpuacct.
cgroup_root="" cgroup_kind=""
while read -r _ dir type options _; do
  if [ "$type" = cgroup2 ] && [ "$cgroup_kind" != 2 ]; then cgroup_root=$dir cgroup_kind=2; fi
  if [ "$type" = cgroup ] && [[ ",$options," == *,cpuacct,* ]] && [ "$cgroup_kind" != 2 ]; then cgroup_root=$dir cgroup_kind=1; fi
done < /proc/self/mounts
[ -n "$cgroup_root" ] || { echo "needs a cgroup hierarchy that counts processor time (cgroup2 or cpuacct)" >&2; exit 1; }
groups="$cgroup_root/pantograph-trials-$$"
mkdir "$groups" || { echo "cannot make a cgroup under $cgroup_root (needs root)" >&2; exit 1; }
work="$(mktemp -d /tmp/pantograph-trials-XXXXXX)"
trap 'rmdir "$groups"/* "$groups" 2> /dev/null || true; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

for browser in $browsers; do
  mkdir -p "$work/path-$browser"
  ln -s /usr/bin/pkill "$work/path-$browser/pkill"
  cat > "$work/path-$browser/$browser" <<WRAPPER
#!/bin/bash
echo \$\$ > "\$TRIAL_CGROUP/cgroup.procs"
args=() features=()
# The browser takes the last --disable-features only: all of them are given as one.
take() {
  case "\$1" in
    --disable-features=*) features+=("\${1#--disable-features=}") ;;
    *) args+=("\$1") ;;
  esac
}
for arg in "\$@"; do
  case " \$TRIAL_DROP " in *" \$arg "*) ;; *) take "\$arg" ;; esac
done
for arg in \$TRIAL_ADD; do take "\$arg"; done
[ \${#features[@]} -gt 0 ] && args+=("--disable-features=\$(IFS=,; echo "\${features[*]}")")
exec /usr/bin/$browser "\${args[@]}"
WRAPPER
  chmod +x "$work/path-$browser/$browser"
done

cat > "$work/trials.sh" <<'SCRIPT'
#!/bin/bash
set -u
"$build/standin/tessel-standin" --port 8080 --pass trial > "$work/standin.out" 2> /dev/null &
for i in $(seq 100); do grep -q listening "$work/standin.out" && break; sleep 0.05; done
# The list: the first $diagrams of ten sizes, each pass over them a pixel wider.
sizes="4000x3000 640x480 1200x800 300x200 1600x900 800x600 2000x1500 400x300 1024x768 1920x1080"
list=""
for k in $(seq 0 $(((diagrams - 1) / 10))); do
  for s in $sizes; do list="$list,size-$((${s%x*} + k))x${s#*x}"; done
done
list=$(echo "$list" | cut -d, -f2-$((diagrams + 1)))
# -scale 2 and -fit (a third and a tenth here). Not -scale 0.5: at that scale the browser itself
# draws a diagram in one of two ways from run to run (some 15 pixels apart), whatever the switches.
scaled=size-1201x799,size-300x200,dummymap,size-1202x798
fitted=size-4000x3000,size-1201x799,size-300x200,dummymap
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Processor time of a cgroup so far, in microseconds.
usage() {
  if [ "$cgroup_kind" = 2 ]; then awk '$1 == "usage_usec" { print $2 }' "$1/cpu.stat"; else echo $(($(cat "$1/cpuacct.usage") / 1000)); fi
}
# The most renderers for the browser's own pages seen at once while $1 runs.
count_webui() {
  local most=0 now
  while kill -0 "$1" 2> /dev/null; do
    now=$(grep -l -- "--top-chrome-webu[i]" /proc/[0-9]*/cmdline 2> /dev/null | wc -l)
    [ "$now" -gt "$most" ] && most=$now
    sleep 0.2
  done
  echo "$most"
}
# One run: $1 browser, $2 tool, $3 row, $4 output prefix, $5 switches added (the dropped ones are
# in $drop), then the tool's options. Appends "cpu-s wall-s webui" to $work/$browser-$3.times.
run() {
  local browser=$1 tool=$2 row=$3 out=$4 add=$5 group="$groups/run"
  shift 5
  mkdir -p "$group" "${out%/*}"
  local start=$(date +%s.%N)
  PATH="$work/path-$browser" TRIAL_CGROUP="$group" TRIAL_DROP="$drop" TRIAL_ADD="$add" "$tool" -private-browser \
    -address http://127.0.0.1:8080/icingaweb2 -path "$out" -pass trial "$@" > "$work/last.out" 2>&1 &
  local pid=$!
  local webui=$(count_webui $pid)
  wait $pid || { echo "run failed: $row $*" >&2; cat "$work/last.out" >&2; }
  local end=$(date +%s.%N)
  # The crash handlers end a moment after the browser.
  for i in $(seq 100); do [ -z "$(cat "$group/cgroup.procs")" ] && break; sleep 0.05; done
  echo "$(awk "BEGIN { print $(usage "$group") / 1e6 }") $(awk "BEGIN { print $end - $start }") $webui" >> "$work/$browser-$row.times"
  rmdir "$group"
}

for browser in $browsers; do
  # Rows: name|tool|switches added|switches dropped|every round's -scale and -fit too. Today's
  # drops the kept ones and adds nothing; "built" and "baseline" run a build as it is.
  # With ON_TOP each candidate comes on top of the kept ones, and "all" is kept and all of them.
  base=""
  [ -n "$on_top" ] && base="$kept "
  rows=("today|$binary||$kept|yes")
  i=0
  for candidate in $candidates; do rows+=("c$i|$binary|$base$candidate|$kept|"); i=$((i + 1)); done
  [ -n "$candidates" ] && rows+=("all|$binary|$base$candidates|$kept|yes")
  [ -n "$kept" ] && rows+=("kept|$binary|$kept|$kept|yes")
  rows+=("built|$binary|||yes")
  [ -n "$baseline" ] && rows+=("baseline|$baseline|||yes")
  for r in $(seq "$runs"); do
    for row in "${rows[@]}"; do
      IFS='|' read -r name tool add drop every <<< "$row"
      run "$browser" "$tool" "$name" "$work/png/$browser/$name/list/r$r-" "$add" -names "$list"
      if [ "$r" = 1 ] || [ -n "$every" ]; then
        run "$browser" "$tool" "$name-extra" "$work/png/$browser/$name/scale/r$r-" "$add" -names "$scaled" -scale 2
        run "$browser" "$tool" "$name-extra" "$work/png/$browser/$name/fit/r$r-" "$add" -names "$fitted" -fit 400x300
      fi
    done
  done

  today=$(cut -d' ' -f1 "$work/$browser-today.times" | median)
  reference=$today
  [ -n "$on_top" ] && [ -n "$kept" ] && reference=$(cut -d' ' -f1 "$work/$browser-kept.times" | median)
  echo "$browser: tree CPU of a list of $diagrams with -private-browser, medians of $runs rounds"
  # A thumbnail that today's runs themselves made in more than one way.
  for png in "$work/png/$browser/today"/*/r1-*.png; do
    kind=${png%/*}; kind=${kind##*/}; file=${png##*/r1-}
    ways=$(md5sum "$work/png/$browser/today/$kind"/r*-"$file" | cut -d' ' -f1 | sort -u | wc -l)
    [ "$ways" -gt 1 ] && echo "  today's runs made $kind/$file in $ways ways (the browser's own variation)"
  done
  printf '  %-100s %8s %9s %9s %9s %7s %6s %s\n' "switches added${on_top:+ (on top of the kept ones)}" "CPU s" "per diag." \
    "vs today" "${on_top:+vs kept}" "wall s" "webui" "same thumbnails"
  report() {  # label row rounds-with-scale-and-fit
    local cpu wall webui thumbs=yes
    cpu=$(cut -d' ' -f1 "$work/$browser-$2.times" | median)
    wall=$(cut -d' ' -f2 "$work/$browser-$2.times" | median)
    webui=$(cut -d' ' -f3 "$work/$browser-$2.times" | sort -n | tail -1)
    # Every run wrote all its thumbnails, each the same bytes as one of today's for that diagram.
    for kind in list scale fit; do
      local made=0 png file ref match
      for png in "$work/png/$browser/$2/$kind"/r*.png; do
        [ -e "$png" ] || continue
        made=$((made + 1)) file=${png##*/} file=${file#r*-} match=no
        for ref in "$work/png/$browser/today/$kind"/r*-"$file"; do cmp -s "$png" "$ref" && { match=yes; break; }; done
        [ $match = yes ] || thumbs="no ($kind/$file)"
      done
      local expected=$(($3 * 4))
      [ $kind = list ] && expected=$((runs * diagrams))
      [ "$made" = "$expected" ] || thumbs="no ($made of $expected $kind thumbnails)"
    done
    local against=""
    [ -n "$on_top" ] && against=$(awk "BEGIN { printf \"%+.1f%%\", ($cpu / $reference - 1) * 100 }")
    printf '  %-100s %8.2f %9.3f %+8.1f%% %9s %7.2f %6s %s\n' "$1" "$cpu" "$(awk "BEGIN { print $cpu / $diagrams }")" \
      "$(awk "BEGIN { print ($cpu / $today - 1) * 100 }")" "$against" "$wall" "$webui" "$thumbs"
  }
  report "(today: the tool's command line without its own switches)" today "$runs"
  i=0
  for candidate in $candidates; do report "$candidate" "c$i" 1; i=$((i + 1)); done
  [ -n "$candidates" ] && report "all of the above${on_top:+ and the kept ones}" all "$runs"
  [ -n "$kept" ] && report "kept: $kept" kept "$runs"
  report "(the build as it is: $binary)" built "$runs"
  [ -n "$baseline" ] && report "(BASELINE as it is: $baseline)" baseline "$runs"
  echo
done
SCRIPT
chmod +x "$work/trials.sh"

echo "$(nproc) cores for this run ($(getconf _NPROCESSORS_ONLN) on the machine), load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
build="$build" work="$work" binary="$binary" baseline="$baseline" runs="$runs" diagrams="${DIAGRAMS:-10}" browsers="$browsers" candidates="${candidates[*]}" on_top="${ON_TOP:-}" \
  kept="$kept" groups="$groups" cgroup_kind="$cgroup_kind" tests/support/sandbox.sh "$work/trials.sh" 2>&1
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
