#!/usr/bin/env bash
# Misbehaving front-end trials: each reproduction of a front end that misbehaves (a mode of the
# stand-in) as one whole run, in namespaces of its own, and one row for it: the status, the wall
# time, the thumbnails written and whether each is right (its size, and the diagram's corner
# marks where they belong: the picture of another page fails them), what was left behind (files
# outside the browser's private directory, the thumbnails and the metrics file; browser
# processes still running at the end) and the peak memory of the browser's processes together.
#
#   scripts/misbehaving-trials.sh                       # this build's tool
#   BINARY=/path/to/pantograph scripts/misbehaving-trials.sh
#
# The stand-in is always this build's. ONLY=LABEL,... runs some rows. A browser that grows past
# CAP_MIB (default 3072) MiB is killed, so that a console flood cannot take the machine's memory:
# its row then says "capped". Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(pwd)/${BUILD_DIR:-build}"
binary=$(realpath "${BINARY:-$build/pantograph}")
cap_mib="${CAP_MIB:-3072}"
[ -n "${SKIP_BUILD:-}" ] || [ -n "${BINARY:-}" ] || scripts/build.sh > /dev/null
[ -x "$build/standin/tessel-standin" ] || { echo "no stand-in in $build: run scripts/build.sh first" >&2; exit 1; }
sandbox="$(pwd)/tests/support/sandbox.sh"
work="$(mktemp -d /tmp/pg-misbehave-XXXXXX)"
[ -n "${KEEP:-}" ] && echo "trials in $work" || trap 'rm -rf "$work"' EXIT

# Whether a PNG is the stand-in's diagram of WxH: the size, and the filled triangle in each
# corner in the frame's colour, the diagram's ground beside it. Prints "ok", or what is wrong.
cat > "$work/check_png.py" <<'PY'
import struct, sys, zlib
path, want_w, want_h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = open(path, 'rb').read()
if data[:8] != b'\x89PNG\r\n\x1a\n':
    print('not a PNG'); sys.exit()
pos, idat, w = 8, b'', 0
while pos < len(data):
    size, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + size]
    if kind == b'IHDR':
        w, h, depth, colour = struct.unpack('>IIBB', body[:10])
    elif kind == b'IDAT':
        idat += body
    pos += 12 + size
if (w, h) != (want_w, want_h):
    print('%dx%d, not %dx%d' % (w, h, want_w, want_h)); sys.exit()
channels = {2: 3, 6: 4}.get(colour)
if depth != 8 or channels is None:
    print('unexpected PNG format'); sys.exit()
raw, stride, rows, prev = zlib.decompress(idat), w * channels, [], bytearray(w * channels)
for y in range(h):
    f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - channels] if i >= channels else 0
        b, c = prev[i], prev[i - channels] if i >= channels else 0
        if f == 1: line[i] = (line[i] + a) & 255
        elif f == 2: line[i] = (line[i] + b) & 255
        elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c; pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(line); prev = line
def pixel(x, y): return tuple(rows[y][x * channels:x * channels + 3])
def near(p, q): return all(abs(a - b) <= 8 for a, b in zip(p, q))
legs = max(6, round(min(w, h) / 25))
for right in (0, 1):
    for bottom in (0, 1):
        at = lambda part: ((w - 1 - int(legs * part)) if right else int(legs * part),
                           (h - 1 - int(legs * part)) if bottom else int(legs * part))
        if not near(pixel(*at(1 / 3)), (0x2b, 0x4a, 0x6f)) or not near(pixel(*at(0.75)), (0xee, 0xf2, 0xf6)):
            print('not the diagram'); sys.exit()
print('ok')
PY

# The size the stand-in draws a diagram of this name at.
size_of() {
  case "$1" in
    large) echo "4000 3000" ;;
    size-*x*) local dims=${1#size-}; echo "${dims%%x*} $(echo "${dims#*x}" | grep -o '^[0-9]*')" ;;
    *) echo "1200 800" ;;
  esac
}

# One trial: LABEL WAY(port|pipe) BROWSER "NAMES" "STAND-IN ARGS" "BESIDE" (shell lines run
# beside the tool) "TOOL FLAGS". Prints its row.
trial() {
  local label=$1 way=$2 browser=$3 names=$4 standin_args=$5 beside=$6 tool_flags=$7 dir="$work/$1"
  mkdir -p "$dir/out" "$dir/home" "$dir/tmp" "$dir/path"
  ln -s "/usr/bin/$browser" "$dir/path/$browser"
  ln -s /usr/bin/pkill "$dir/path/pkill"
  local what="-name $names"
  [[ $names == *,* ]] && what="-names $names"
  local flags="$tool_flags"
  [ "$way" = pipe ] && flags+=" -private-browser"
  # What the login form of another origin is sent.
  local report=""
  [[ $standin_args == *--login-origin* ]] && report="--report $dir/report.jsonl"
  cat > "$dir/trial.sh" <<SCRIPT
#!/bin/bash
cd "$dir"
W="$dir"
"$build/standin/tessel-standin" --port 8080 --pass trial $report $standin_args > standin.out 2> standin.err &
for i in \$(seq 100); do grep -q '^listening' standin.out && break; sleep 0.05; done
# The browser's processes together, sampled: the peak, and a kill past the cap.
( peak=0; while :; do
    kb=\$(ps -eo rss=,comm= | awk '\$2 ~ /chrom/ { s += \$1 } END { print s + 0 }')
    [ "\$kb" -gt "\$peak" ] && peak=\$kb && echo \$peak > peak
    if [ "\$kb" -gt $((cap_mib * 1024)) ]; then echo capped > capped; pkill -KILL -f -- --type= ; pkill -KILL chrom; fi
    sleep 0.2
  done ) &
sampler=\$!
start=\$(date +%s.%N)
HOME="$dir/home" TMPDIR="$dir/tmp" PATH="$dir/path" "$binary" -address http://127.0.0.1:8080/icingaweb2 -path "$dir/out/" \\
  $what -pass trial $flags > run.out 2> run.err &
run=\$!
$beside
wait \$run; status=\$?
end=\$(date +%s.%N)
left=\$(ps -eo stat=,comm= | awk '\$1 !~ /^Z/ && \$2 ~ /chrom/' | wc -l)
kill \$sampler
printf '%s %.1f %s\n' "\$status" "\$(awk "BEGIN { print \$end - \$start }")" "\$left" > result
SCRIPT
  chmod +x "$dir/trial.sh"
  timeout 600 "$sandbox" "$dir/trial.sh" || true
  local status wall procs
  read -r status wall procs < "$dir/result" || { status=? wall=? procs=?; }
  # Each thumbnail: right, wrong (what is wrong), or not written.
  local written="" count=0 total=0 name
  IFS=, read -ra all <<< "$names"
  for name in "${all[@]}"; do
    total=$((total + 1))
    [ -e "$dir/out/$name.png" ] || continue
    count=$((count + 1))
    local verdict
    verdict=$(python3 "$work/check_png.py" "$dir/out/$name.png" $(size_of "$name"))
    [ "$verdict" = ok ] || written+=" $name: $verdict;"
  done
  local wrong=${written:- none}
  # Left behind: files outside the private directory (removed at the end), the thumbnails and
  # the metrics file, and whether the login form of another origin got anything.
  local files
  files=$(cd "$dir" && find home tmp -type f | sed 's#^#~/#; s#^~/tmp/#$TMPDIR/#; s#^~/home/#~/#' | tr '\n' ' ')
  [ -s "$dir/report.jsonl" ] && files+="posted to the login form: $(head -c 60 "$dir/report.jsonl" | tr -d '\n') "
  local peak=$(( $(cat "$dir/peak" 2>/dev/null || echo 0) / 1024 ))
  [ -e "$dir/capped" ] && peak=">$cap_mib (capped)"
  printf '%-28s %-5s %-24s %-6s %7s s  %2s of %-2s %-30s %-6s %s  %s\n' "$label" "$way" "$browser" "$status" "$wall" \
    "$count" "$total" "$wrong" "$procs" "${peak}" "${files:-nothing}"
}

kill_during_slow_load='for i in $(seq 600); do grep -q "view 200 (answered after" "$W/standin.err" && break; sleep 0.05; done
sleep 0.3; pkill -KILL -f -- --type=renderer'
ten_after() {  # a list of 10: the bad one 2nd, nine good diagrams of sizes of their own
  local list="size-401x300,$1"
  for i in $(seq 2 9); do list+=",size-$((400 + i))x300"; done
  echo "$list"
}

rows=(
  # label|way|browser|names|stand-in args|beside (kill: the renderer 0.3 s into the slow view's load)|tool flags
  "away-blank-0|port|chromium|navigate-away-blank-0||"
  "away-blank-10|port|chromium|navigate-away-blank-10||"
  "away-blank-30|port|chromium|navigate-away-blank-30||"
  "away-page-10-shell|port|chromium-headless-shell|navigate-away-page-10||"
  "away-list|pipe|chromium|dummymap,navigate-away-blank-10,navigate-away-page-0,size-640x480||"
  "login-origin|port|chromium|dummymap|--login-origin http://127.0.0.2:8081|"
  "login-origin-pipe|pipe|chromium-headless-shell|dummymap|--login-origin http://127.0.0.2:8081|"
  "downloads|port|chromium|download-evil.sh,dummymap,download-evil.sh,download-.bashrc,download-index.html,size-640x480,size-800x600||"
  "downloads-pipe|pipe|chromium|download-evil.sh,dummymap,download-evil.sh,download-.bashrc,download-index.html,size-640x480,size-800x600||"
  "popups|pipe|chromium-headless-shell|$(ten_after popups)||"
  "console-flood|port|chromium|console-flood|||-debug"
  "dialog-alert-after|port|chromium|dialog-alert-after||"
  "dialog-prompt-before-shell|pipe|chromium-headless-shell|dialog-prompt-before||"
  "dialogs-list|port|chromium|dummymap,dialog-confirm-after,size-640x480,size-800x600||"
  "login-dialog|port|chromium|dummymap|--login-dialog alert|"
  "hang-list|port|chromium|dummymap,hang,size-640x480,size-800x600||"
  "busy-after-list|port|chromium|dummymap,busy-after-notice,size-640x480,size-800x600||"
  "busy-before-list|pipe|chromium|dummymap,busy-before-notice,size-640x480,size-800x600||"
  "slow-load-crash|port|chromium-headless-shell|dummymap,size-640x480,size-800x600,slow-3000,size-700x500,size-900x600||kill"
)

echo "tool: $binary"
printf '%-28s %-5s %-24s %-6s %9s  %-8s %-30s %-6s %s  %s\n' "reproduction" "way" "browser" "status" "time" "written" \
  "wrong thumbnails" "procs" "peak MiB" "left behind"
for row in "${rows[@]}"; do
  IFS='|' read -r label way browser names standin_args beside tool_flags <<< "$row"
  if [ -n "${ONLY:-}" ] && [[ ",$ONLY," != *",$label,"* ]]; then continue; fi
  [ "$beside" = kill ] && beside=$kill_during_slow_load
  trial "$label" "$way" "$browser" "$names" "$standin_args" "$beside" "$tool_flags"
done
