#!/bin/bash
# Usage: freeze_browser.sh MARKER DELAY COMMAND [ARGS...]
# Runs COMMAND (a pantograph run with -debug) and passes its standard output through. Once a
# line holding MARKER has gone by, it waits DELAY seconds and then stops (SIGSTOP) every
# process named chromium, as a browser frozen at that step of the run; with DELAY "port" it
# waits instead until the debugging port takes connections (30 s at most, else it freezes
# nothing). Writes the time of the freeze (in
# seconds since the epoch, with fractions) to $FREEZE_TIME_FILE when that is set. Exits with
# COMMAND's status. Use it only in namespaces of their own (tests/support/sandbox.sh).
marker=$1
delay=$2
shift 2
status_file=$(mktemp)
{
  "$@"
  echo $? > "$status_file"
} | {
  frozen=
  while IFS= read -r line; do
    printf '%s\n' "$line"
    [ -z "$frozen" ] || continue
    case $line in
      *"$marker"*)
        frozen=1
        if [ "$delay" = port ]; then
          # At most 30 s: a browser that never listens is not frozen.
          for _ in $(seq 1500); do
            if (exec 3<> /dev/tcp/127.0.0.1/9222) 2> /dev/null; then delay=0; break; fi
            sleep 0.02
          done
          [ "$delay" = 0 ] || continue
        else
          sleep "$delay"
        fi
        /usr/bin/pkill -STOP chromium
        [ -z "${FREEZE_TIME_FILE:-}" ] || date +%s.%N > "$FREEZE_TIME_FILE"
        ;;
    esac
  done
}
status=$(cat "$status_file")
rm -f "$status_file"
exit "${status:-125}"
