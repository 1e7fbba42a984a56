#!/usr/bin/env bash
# Shared-host trials: what another local user (uid 65534, no privileges) can do to runs of the
# tool started as root, each trial in namespaces of its own, against the stand-in front end and
# the real browser. Per trial it prints how long the run waited for its turn (up to its start
# line), its whole time and status, and what it left where it must not, or said:
# - holds, with -private-browser: a process of theirs named pantograph (a copy of sleep), a
#   squatter of the port's lock name (the abstract socket pantograph-9222), a zombie named
#   pantograph that they never reap;
# - planted names, with -private-browser, at the thumbnail's name in a sticky world-writable
#   directory like /tmp (a link to a root-only file, a dangling link into a root-only directory,
#   a FIFO, a file of theirs, a set-user-id file of theirs), and a watcher that swaps the run's
#   temporary file for a link in a directory they own;
# - their browser on 127.0.0.1:9222 showing the front end's login form, with a run over the
#   port: whether they see the login form's data (the password) go out of its page.
# Runs stuck in a hold or a FIFO are ended by `timeout` after 15 s (then SIGKILL 5 s later).
# Not part of the tests. BINARY=path tries another build of the tool (e.g. the one before a
# change); STANDIN=path another stand-in. The fs.protected_* settings are read and printed,
# never written.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(pwd)/${BUILD_DIR:-build}"
[ -n "${SKIP_BUILD:-}" ] || ninja -C "$build" -j3 pantograph tessel-standin shared_host_helper > /dev/null
binary="${BINARY:-$build/pantograph}"
standin="${STANDIN:-$build/standin/tessel-standin}"
helper="$build/tests/e2e/shared_host_helper"
sandbox="$(pwd)/tests/support/sandbox.sh"
work="$(mktemp -d /tmp/pg-shared-XXXXXX)"
chmod 0711 "$work"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/path"
ln -s /usr/bin/chromium "$work/path/chromium"
# The exit kill is recorded, and kills only where the trial lets it (the other user's browser
# is looked at after the run).
cat > "$work/path/pkill" <<'KILL'
#!/bin/sh
[ -e "$KILL_NOTHING" ] && exit 0
exec /usr/bin/pkill "$@"
KILL
chmod +x "$work/path/pkill"

# One trial in namespaces of its own: $1 its name. Prints one line: seconds waited for the
# turn, seconds in all, status, and what the run left or said ("-": nothing to note). The
# swapped trial makes two runs, the first while the watcher swaps, and times the second.
trial() {
  local name=$1 dir="$work/$1"
  mkdir -p "$dir/out" "$dir/tmp" "$dir/nobody" "$dir/secret" "$dir/shared" "$dir/theirs"
  chmod 0700 "$dir/secret"
  chmod 01777 "$dir/shared"
  chmod 0711 "$dir"
  chown 65534:65534 "$dir/nobody" "$dir/theirs"
  echo victim > "$dir/secret/victim"
  chmod 0600 "$dir/secret/victim"
  cat > "$dir/trial.sh" <<SCRIPT
#!/bin/bash
cd "$dir"
N="/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups"
"$standin" --port 8080 --pass trial > standin.out 2>&1 &
for i in \$(seq 100); do grep -q listening standin.out && break; sleep 0.05; done
flags=-private-browser; path="$dir/out/"; export KILL_NOTHING="$dir/nokill"
case $name in
  sleeper)
    cp /bin/sleep nobody/pantograph; \$N nobody/pantograph 600 & hold=\$!
    for i in \$(seq 100); do [ "\$(cat /proc/\$hold/comm)" = pantograph ] && break; sleep 0.02; done ;;
  squatter)
    \$N "$helper" squat pantograph-9222 > squat.out &
    for i in \$(seq 100); do grep -q bound squat.out && break; sleep 0.02; done ;;
  zombie)
    \$N "$helper" zombie > zombie.out &
    for i in \$(seq 100); do read -r z < zombie.out && grep -q '^State:.Z' /proc/\$z/status 2>/dev/null && break; sleep 0.02; done ;;
  link) path="$dir/shared/"; ln -s "$dir/secret/victim" shared/x.png; chown -h 65534:65534 shared/x.png ;;
  dangling) path="$dir/shared/"; ln -s "$dir/secret/created.png" shared/x.png; chown -h 65534:65534 shared/x.png ;;
  fifo) path="$dir/shared/"; \$N mkfifo shared/x.png ;;
  foreign) path="$dir/shared/"; \$N sh -c 'echo theirs > shared/x.png; chmod 0666 shared/x.png' ;;
  setuid) path="$dir/shared/"; \$N sh -c 'echo theirs > shared/x.png; chmod 04777 shared/x.png' ;;
  swapped)
    path="$dir/theirs/"; \$N "$helper" swap "$dir/theirs" "$dir/secret/victim" > swap.out & watcher=\$!
    for i in \$(seq 100); do grep -q watching swap.out && break; sleep 0.02; done ;;
  browser)
    flags=""; touch nokill; mkdir -p nobody/tmp; chown 65534:65534 nobody/tmp
    \$N env HOME="$dir/nobody" TMPDIR="$dir/nobody/tmp" /usr/bin/chromium --headless --no-sandbox --remote-debugging-port=9222 \\
      --user-data-dir="$dir/nobody/profile" --no-first-run http://127.0.0.1:8080/icingaweb2/authentication/login > /dev/null 2>&1 &
    for i in \$(seq 200); do \$N "$helper" page-state 2> /dev/null | grep -q '"password":""' && break; sleep 0.1; done
    \$N "$helper" watch-password 20 > password.out 2> watcher.err & watcher=\$!
    for i in \$(seq 100); do grep -q watching password.out && break; sleep 0.05; done ;;
esac
# The swapped trial: a first run while the watcher swaps; the run timed below is the next one,
# with the watcher gone, and meets what the swap left at the name.
if [ $name = swapped ]; then
  PATH="$work/path" TMPDIR="$dir/tmp" /usr/bin/timeout -k 5 15 "$binary" -address http://127.0.0.1:8080/icingaweb2 -path "\$path" \\
    -name x -pass trial \$flags > first.out 2>&1 && first=0 || first=\$?
  kill \$watcher 2> /dev/null || true
fi
{  # (bash's note of a job that a signal ended stays out of the table)
start=\$(date +%s.%N)
PATH="$work/path" TMPDIR="$dir/tmp" /usr/bin/timeout -k 5 15 "$binary" -debug -address http://127.0.0.1:8080/icingaweb2 -path "\$path" \\
  -name x -pass trial \$flags > run.out 2>&1 &
run=\$!
began=""
while kill -0 \$run 2> /dev/null; do
  [ -z "\$began" ] && grep -qs 'Script started' run.out && began=\$(date +%s.%N)
  sleep 0.02
done
wait \$run && status=0 || status=\$?
end=\$(date +%s.%N)
} 2> /dev/null
grep -q 'Script started' run.out && [ -z "\$began" ] && began=\$end
waited=\$([ -n "\$began" ] && awk "BEGIN { printf \\"%.1f\\", \$began - \$start }" || echo never)
harm=()
grep -qx victim secret/victim || harm+=("root-only file overwritten")
[ -e secret/created.png ] && harm+=("file created in a root-only directory")
case $name in
  foreign|setuid) [ -f shared/x.png ] && harm+=("thumbnail: \$(stat -c '%U %A' shared/x.png)") ;;
  fifo) [ -p shared/x.png ] && harm+=("FIFO left, nothing written") ;;
  swapped)
    harm+=("watcher: \$(tail -n +2 swap.out | sed 's/^[^:]*: //' | tr '\n' ' ')")
    harm+=("run with the watcher: status \$first, \$(grep -o 'refused: .*' first.out || echo 'no error')")
    [ -L theirs/x.png ] && harm+=("a link at the thumbnail's name") ;;
  browser)
    wait \$watcher
    posted=\$(tail -n +2 password.out)
    case "\$posted" in
      "") harm+=("the watcher saw no page") ;;
      "(none)") ;;
      *) harm+=("their browser sent the form: \$posted") ;;
    esac ;;
esac
[ \$status != 0 ] && harm+=("said: \$(grep -m1 -o 'refused: .*' run.out || grep -m1 '^\[ERROR\]' run.out || echo nothing)")
[ \${#harm[@]} = 0 ] && harm=(-)
printf '%s %.1f %s %s\n' "\$waited" "\$(awk "BEGIN { print \$end - \$start }")" "\$status" "\$(IFS=';'; echo "\${harm[*]}")"
SCRIPT
  chmod +x "$dir/trial.sh"
  "$sandbox" "$dir/trial.sh"
}

echo "binary: $binary"
echo "kernel: $(for s in symlinks hardlinks fifos regular; do printf 'protected_%s=%s ' $s "$(cat /proc/sys/fs/protected_$s)"; done)"
printf '%-9s %-17s %-12s %-9s %-6s %s\n' trial mode "waited (s)" "all (s)" status "what it left or said"
for name in sleeper squatter zombie link dangling fifo foreign setuid swapped browser; do
  mode="-private-browser"; [ $name = browser ] && mode="over the port"
  read -r waited all status harm <<< "$(trial $name)"
  printf '%-9s %-17s %-12s %-9s %-6s %s\n' "$name" "$mode" "$waited" "$all" "$status" "$harm"
done
