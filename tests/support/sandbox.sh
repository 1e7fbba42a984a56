#!/bin/sh
# Runs a command in network, pid and mount namespaces of its own, with loopback up: the
# program's fixed debugging port and its exit kill then touch nothing else on the machine.
# The user's run lock (a file in the home that the password database names) is a file of the
# sandbox's own too, bound over that name in the private mount namespace, so that runs in other
# sandboxes or on the machine never take turns with these.
exec /usr/bin/unshare --net --pid --fork --mount-proc /bin/sh -c '
/usr/sbin/ip link set lo up || exit
home=$(/usr/bin/getent passwd "$(/usr/bin/id -u)" | /usr/bin/cut -d: -f6)
if [ -n "$home" ] && [ -d "$home" ]; then
  lock="$home/.pantograph-run.lock"
  [ -e "$lock" ] || (umask 077 && : >> "$lock") 2>/dev/null
  own=$(/usr/bin/mktemp) && { /usr/bin/mount --bind "$own" "$lock" 2>/dev/null; /usr/bin/rm -f "$own"; }
fi
exec "$@"' sandbox "$@"
