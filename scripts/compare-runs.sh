#!/usr/bin/env bash
# Compares what two builds of the tool say and write: scripts/compare-runs.sh OLD NEW [OUTDIR]
# (OLD and NEW are pantograph binaries). Each scenario runs against the stand-in front end in
# namespaces of its own, as a first run (it starts the browser and logs in), once with -debug and
# once with -debug -debug-chrome:
#   single    one diagram over the port
#   private   one diagram with -private-browser
#   list      over the port: -names size-640x480,silent,nosvg,dummymap -fit 400x300, the page's
#             renderers killed half a second after the run reports where the tab went for
#             "silent" (whose notice never comes): a crash, a page without svg, a fitted size
#   private-list  the same with -private-browser
# Times, page and session ids, the output directory and the browser's run ids are blanked, and
# what the browser itself varies from run to run: its node and history entry ids, a tab's favicon
# in the page list, and the history before its last entry (the front end's answer to the login
# may or may not have shown its dashboard by then). The browser's own EVENT lines, whose number and
# order vary too, are compared as a set of methods. Prints one line per comparison; the outputs stay in OUTDIR. SCENARIOS selects some
# (default: all); BROWSER picks the browser (default chromium).
set -uo pipefail
cd "$(dirname "$0")/.."
old=$(realpath "$1") new=$(realpath "$2") out=$(realpath -m "${3:-out/compare}")
standin="$(pwd)/${BUILD_DIR:-build}/standin/tessel-standin"
scenarios="${SCENARIOS:-single private list private-list}"
browser="${BROWSER:-chromium}"
mkdir -p "$out"
list="size-640x480,silent,nosvg,dummymap"

normalize() {
  sed -E -e 's#[0-9]{4}[/-][0-9]{2}[/-][0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}#TIME#g' -e 's#[0-9A-F]{32}#PAGEID#g' \
    -e "s#$2#OUT/#g" -e 's#devtools/browser/[0-9a-f-]+#devtools/browser/ID#g' -e 's#"debuggerId":"[^"]*"#"debuggerId":X#g' \
    -e "s#pantograph-browser-[A-Za-z0-9]{6}#pantograph-browser-X#g" -e "s#\"backendNodeId\":[0-9]+#\"backendNodeId\":N#g" -e "s#\"id\":[0-9]+,\"url\"#\"id\":N,\"url\"#g" \
    -e '/"faviconUrl": /d' -e 's#^Content-Length: [0-9]+#Content-Length: N#' \
    -e 's#REPLY ([0-9]+) \{"currentIndex".*"url":"([^"]*)"[^}]*\}\]\}$#REPLY \1 (a history whose last entry is \2)#' "$1"
}

run() {  # binary tag scenario flags...
  local bin=$1 dir="$out/$2" scenario=$3
  shift 3
  local what="-name dummymap" kill=""
  case "$scenario" in
    private) what="-name dummymap -private-browser" ;;
    list) what="-names $list -fit 400x300"; kill=1 ;;
    private-list) what="-names $list -fit 400x300 -private-browser"; kill=1 ;;
  esac
  rm -rf "$dir" && mkdir -p "$dir/path" "$dir/tmp"
  ln -s "$(command -v "$browser")" "$dir/path/$browser"
  ln -s "$(command -v pkill)" "$dir/path/pkill"
  cat > "$dir/run.sh" <<SCRIPT
#!/bin/bash
"$standin" --port 8080 --pass pw > "$dir/standin.out" 2> /dev/null &
for i in \$(seq 100); do grep -q listening "$dir/standin.out" && break; sleep 0.05; done
PATH="$dir/path" TMPDIR="$dir/tmp" "$bin" $* $what -address http://127.0.0.1:8080/icingaweb2 -path "$dir/" -pass pw > "$dir/stdout" 2> "$dir/stderr" &
run=\$!
if [ -n "$kill" ]; then
  for i in \$(seq 1000); do grep -q "Navigated to.*name=silent" "$dir/stdout" && break; sleep 0.02; done
  sleep 0.5
  pkill -KILL -f -- --type=renderer
fi
wait \$run
echo "status \$?" >> "$dir/stdout"
SCRIPT
  chmod +x "$dir/run.sh"
  tests/support/sandbox.sh "$dir/run.sh"
  normalize "$dir/stdout" "$dir/" > "$dir/stdout.norm"
  normalize "$dir/stderr" "$dir/" | grep -v ' EVENT ' > "$dir/stderr.norm"
  grep -o ' EVENT [A-Za-z.]*' "$dir/stderr" | sort -u > "$dir/events.norm"
}

same() {  # label file
  if diff -q "$out/old-$1/$2" "$out/new-$1/$2" > /dev/null 2>&1; then
    case "$2" in
      *.png) echo "$1 $2: same bytes" ;;
      *) echo "$1 $2: same ($(wc -l < "$out/old-$1/$2") lines)" ;;
    esac
  else
    echo "$1 $2: DIFFERENT (diff $out/old-$1/$2 $out/new-$1/$2)"
  fi
}

for scenario in $scenarios; do
  for flags in "-debug" "-debug -debug-chrome"; do
    tag="$scenario-$(echo "$flags" | tr -d ' -')"
    run "$old" "old-$tag" "$scenario" $flags
    run "$new" "new-$tag" "$scenario" $flags
    pngs=$(cd "$out/old-$tag" && ls *.png 2> /dev/null; cd "$out/new-$tag" && ls *.png 2> /dev/null)
    for file in stdout.norm stderr.norm events.norm $(echo "$pngs" | sort -u); do same "$tag" "$file"; done
  done
done
