#!/usr/bin/env bash
# Compares what two builds of the tool say and write: scripts/compare-runs.sh OLD NEW [OUTDIR]
# (OLD and NEW are pantograph binaries). Each runs against the stand-in front end in namespaces
# of its own, as a first run (it starts the browser and logs in), once with -debug and once
# with -debug -debug-chrome. Times, page ids, the output directory and the browser's run ids
# are blanked; the browser's own EVENT lines, whose number and order vary from run to run, are
# compared as a set of methods. Prints one line per comparison; the outputs stay in OUTDIR.
set -uo pipefail
cd "$(dirname "$0")/.."
old=$(realpath "$1") new=$(realpath "$2") out=$(realpath -m "${3:-out/compare}")
standin="$(pwd)/${BUILD_DIR:-build}/standin/tessel-standin"
mkdir -p "$out"

normalize() {
  sed -E -e 's#[0-9]{4}[/-][0-9]{2}[/-][0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}#TIME#g' -e 's#[0-9A-F]{32}#PAGEID#g' \
    -e "s#$2#OUT/#g" -e 's#devtools/browser/[0-9a-f-]+#devtools/browser/ID#g' -e 's#"debuggerId":"[^"]*"#"debuggerId":X#g' "$1"
}

run() {  # binary tag flags...
  local bin=$1 dir="$out/$2"
  shift 2
  rm -rf "$dir" && mkdir -p "$dir"
  cat > "$dir/run.sh" <<SCRIPT
#!/bin/sh
"$standin" --port 8080 --pass pw > "$dir/standin.out" 2> /dev/null &
for i in \$(seq 100); do grep -q listening "$dir/standin.out" && break; sleep 0.05; done
"$bin" $* -address http://127.0.0.1:8080/icingaweb2 -path "$dir/" -name dummymap -pass pw > "$dir/stdout" 2> "$dir/stderr"
echo "status \$?" >> "$dir/stdout"
SCRIPT
  chmod +x "$dir/run.sh"
  tests/support/sandbox.sh "$dir/run.sh"
  normalize "$dir/stdout" "$dir/" > "$dir/stdout.norm"
  normalize "$dir/stderr" "$dir/" | grep -v ' EVENT ' > "$dir/stderr.norm"
  grep -o ' EVENT [A-Za-z.]*' "$dir/stderr" | sort -u > "$dir/events.norm"
}

same() {  # label file
  if diff -q "$out/old-$1/$2" "$out/new-$1/$2" > /dev/null; then
    case "$2" in
      *.png) echo "$1 $2: same bytes" ;;
      *) echo "$1 $2: same ($(wc -l < "$out/old-$1/$2") lines)" ;;
    esac
  else
    echo "$1 $2: DIFFERENT (diff $out/old-$1/$2 $out/new-$1/$2)"
  fi
}

for flags in "-debug" "-debug -debug-chrome"; do
  tag=$(echo "$flags" | tr -d ' -')
  run "$old" "old-$tag" $flags
  run "$new" "new-$tag" $flags
  for file in stdout.norm stderr.norm events.norm dummymap.png; do same "$tag" "$file"; done
done
