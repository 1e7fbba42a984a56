#!/bin/sh
# Runs a command in network, pid and mount namespaces of its own, with loopback up: the
# program's fixed debugging port and its exit kill then touch nothing else on the machine.
exec /usr/bin/unshare --net --pid --fork --mount-proc /bin/sh -c '/usr/sbin/ip link set lo up && exec "$@"' sandbox "$@"
