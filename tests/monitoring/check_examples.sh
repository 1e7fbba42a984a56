#!/bin/sh
# The monitoring examples against the real tools operators use them with: the alerting rules
# pass promtool's check and fire in its rule tests; the Icinga 2 services, copied into the stock
# configuration beside a host, pass "icinga2 daemon -C" with the bounds they say; and the
# file_age plugin gives OK, WARNING and CRITICAL for a fresh, an old and a missing thumbnail
# with those bounds. Runs in namespaces of its own (tests/support/sandbox.sh): Icinga 2's cache
# directory is a private one here, so the machine's stays as it was.
#   check_examples.sh SOURCE_DIR
set -eu
src=$1
work=$(mktemp -d /tmp/pantograph-monitoring-XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAIL: $1: wanted \"$2\", got \"$3\""; failed=1; fi
}

check "promtool check rules" "SUCCESS: 4 rules found" \
  "$(promtool check rules "$src/examples/pantograph-alerts.yml" 2>&1 | sed -n 's/^ *//; 2p')"
check "promtool test rules" "SUCCESS" \
  "$(cd "$src/tests/monitoring" && promtool test rules pantograph-alerts.test.yml 2>&1 | sed -n 's/^ *//; 2p')"

# The stock configuration with the example in conf.d and a host that makes two thumbnails.
mount -t tmpfs tmpfs /var/cache/icinga2
chown nagios:nagios /var/cache/icinga2
cp -a /etc/icinga2 "$work/icinga2"
cp "$src/examples/pantograph-icinga2.conf" "$work/icinga2/conf.d/"
cat > "$work/icinga2/conf.d/pantograph-host.conf" <<'HOST'
object Host "dashboard-host" {
  import "generic-host"
  address = "127.0.0.1"
  vars.pantograph_diagrams = [ "core-network", "dc-east" ]
}
HOST
chmod -R a+rX "$work"
check "icinga2 daemon -C" "0" "$(icinga2 daemon -C -c "$work/icinga2/icinga2.conf" > "$work/validate.out" 2>&1; echo $?)"
service() {  # service NAME: the file_age settings of the host's service for NAME
  icinga2 object list --type Service --name "dashboard-host!thumbnail $1" 2>/dev/null |
    sed -n 's/^ *\* \(file_age_[a-z_]*\) = \(.*\)$/\1=\2/p' | sort | tr '\n' ' '
}
check "the service of core-network" \
  'file_age_critical_time=1800 file_age_file="/var/lib/pantograph/core-network.png" file_age_warning_time=900 ' \
  "$(service core-network)"
check "the service of dc-east" \
  'file_age_critical_time=1800 file_age_file="/var/lib/pantograph/dc-east.png" file_age_warning_time=900 ' \
  "$(service dc-east)"

# The plugin as those services run it: a thumbnail written now, 20 and 40 minutes ago, none.
plugin=/usr/lib/nagios/plugins/check_file_age
touch "$work/fresh.png"
touch -d '20 minutes ago' "$work/older.png"
touch -d '40 minutes ago' "$work/oldest.png"
status() { "$plugin" -w 900 -c 1800 -f "$1" > "$work/plugin.out" 2>&1 && echo 0 || echo $?; }
check "file_age: a fresh thumbnail" "0" "$(status "$work/fresh.png")"
check "file_age: 20 minutes old" "1" "$(status "$work/older.png")"
check "file_age: 40 minutes old" "2" "$(status "$work/oldest.png")"
check "file_age: no thumbnail" "2" "$(status "$work/missing.png")"
[ "$failed" -eq 0 ] || { cat "$work/validate.out"; exit 1; }
