#!/usr/bin/env bash
# Installs the package as an operator would, in a booted Debian 12 container, and checks what
# the package's tests cannot show without a running systemd: an install without recommended
# packages still makes a thumbnail with its text (look at it: its path is printed), the list
# unit makes every diagram of its list, the environment file's PANTOGRAPH_TABS reaches it, the
# list unit's and a template unit's metrics files are written and Debian's node exporter reads
# both through links in its directory, a front end
# behind a private CA works with -ca (with chromium under the unit and with the headless shell),
# a stop leaves the unit inactive and not failed while a real failure leaves it failed, and
# removing and purging the package leave no timer and no failed unit behind.
#
#   scripts/check-install.sh             the release's own archive only (its first Chromium)
#   scripts/check-install.sh --updates   with the release's updates and security archive too,
#                                        as the machine's apt has them (a newer Chromium)
#
# Needs root, Debian's archive (debootstrap, and apt inside the container), and the package and
# the stand-in built (scripts/package.sh, scripts/build.sh). The archives are the ones the
# machine's own apt is configured with (its sources files, deb822 or one-line), so no mirror is
# named here. The container has a network of its own (its loopback, where the stand-ins and its
# browsers listen), so the checks neither reach nor disturb anything else on the machine; apt
# alone uses the machine's network.
# Each kind of container keeps its root to be reused, $CONTAINER_DIR-release or
# $CONTAINER_DIR-updates (CONTAINER_DIR defaults to /var/tmp/pantograph-container); remove it
# to start afresh.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=release
case "${1:-}" in
  "") ;;
  --updates) kind=updates ;;
  *) echo "usage: $0 [--updates]" >&2; exit 2 ;;
esac
standin="$(pwd)/${BUILD_DIR:-build}/standin/tessel-standin"
deb="$(ls dist/pantograph_*.deb 2>/dev/null | head -1)"
[ -x "$standin" ] || { echo "no stand-in at $standin: run scripts/build.sh first" >&2; exit 1; }
[ -n "$deb" ] || { echo "no package in dist/: run scripts/package.sh first" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "run this as root" >&2; exit 1; }
scripts/install-deps.sh debootstrap systemd-container

# The archive of a suite of the release, as the machine's apt has it: apt itself reads its
# sources files, so both formats, their options and disabled entries count as apt sees them.
release=bookworm
archive_of() {  # archive_of SUITE: the archive's address, or nothing when apt has no such suite
  apt-get indextargets --no-release-info --format '$(TARGET_OF) $(IDENTIFIER) $(RELEASE) $(COMPONENT) $(REPO_URI)' |
    awk -v suite="$1" '$1 == "deb" && $2 == "Packages" && $3 == suite && $4 == "main" { print $5; exit }'
}
suites=("$release")
[ "$kind" = updates ] && suites+=("$release-updates" "$release-security")
sources=
for suite in "${suites[@]}"; do
  archive="$(archive_of "$suite")"
  [ -n "$archive" ] || { echo "the machine's apt has no archive with the suite $suite (component main)" >&2; exit 1; }
  sources+="deb $archive $suite main"$'\n'
done

root="${CONTAINER_DIR:-/var/tmp/pantograph-container}-$kind"
if [ ! -x "$root/lib/systemd/systemd" ]; then
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus "$release" "$root" "$(archive_of "$release")"
  echo pantograph-check > "$root/etc/hostname"
fi
printf '%s' "$sources" > "$root/etc/apt/sources.list"
cp "$deb" "$root/root/pantograph.deb"

# The container has a network of its own, its loopback alone: the stand-ins it reaches and the
# browsers it starts are its own, whatever else listens on these ports on the machine. Only
# apt reaches the archive, through the machine's network (online, below).
systemd-nspawn -D "$root" -b --console=passive -M pantograph-check --register=no --keep-unit \
  --private-network --resolv-conf=copy-host > /dev/null 2>&1 &
nspawn_pid=$!
work="$(mktemp -d /tmp/pantograph-check-XXXXXX)"
standin_pids=()
trap 'kill "${standin_pids[@]}" $nspawn_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

# The container's init is the child of systemd-nspawn.
init=
for i in $(seq 100); do
  init=$(pgrep -P $nspawn_pid -x systemd || true)
  [ -n "$init" ] && break
  sleep 0.1
done
[ -n "$init" ] || { echo "the container did not boot" >&2; exit 1; }
inside() { nsenter -t "$init" -a /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive sh -c "$1"; }
online() { nsenter -t "$init" -m -u -i -p -C /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive sh -c "$1"; }
for i in $(seq 100); do
  state=$(inside "systemctl is-system-running" 2>/dev/null || true)
  case "$state" in running|degraded) break ;; esac
  sleep 0.2
done

# start_standin NAME ARGS...: a stand-in in the container's network, once it listens.
start_standin() {
  local name=$1
  shift
  nsenter -t "$init" -n "$standin" "$@" > "$work/$name.out" 2>&1 &
  standin_pids+=($!)
  for i in $(seq 100); do
    grep -q listening "$work/$name.out" && return 0
    sleep 0.05
  done
  echo "the stand-in ($name) did not start: $(cat "$work/$name.out")" >&2
  exit 1
}
start_standin plain --port 8080 --pass check-pass

failed=0
check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAIL: $1: wanted \"$2\", got \"$3\""; failed=1; fi
}

online "apt-get update -qq && apt-get upgrade -y -qq && apt-get install -y -qq --no-install-recommends /root/pantograph.deb" > /dev/null 2>&1
echo "   $kind: $(inside "dpkg-query -W chromium chromium-common libnss3" | tr '\t\n' '= ')"
check "installed without recommended packages" "" "$(inside "dpkg -l avahi-daemon upower 2>/dev/null | grep '^ii'" || true)"
inside "sed -i 's#^PANTOGRAPH_ADDRESS=.*#PANTOGRAPH_ADDRESS=http://127.0.0.1:8080/icingaweb2#' /etc/pantograph/pantograph.env"
inside "echo check-pass > /etc/pantograph/password"

inside "systemctl start pantograph@core-network.service" || true
check "a run writes the thumbnail" "yes" "$(inside "[ -s /var/lib/pantograph/core-network.png ] && echo yes" || true)"
inside "cp /var/lib/pantograph/core-network.png /root/" || true  # the purge below removes the original
echo "   look at it: $root/root/core-network.png"

inside "sed -i 's#^PANTOGRAPH_NAMES=.*#PANTOGRAPH_NAMES=dc-east,dc-west#' /etc/pantograph/pantograph.env"
inside "systemctl start pantograph.service" || true
check "the list unit writes every thumbnail of PANTOGRAPH_NAMES" "yes" \
  "$(inside "[ -s /var/lib/pantograph/dc-east.png ] && [ -s /var/lib/pantograph/dc-west.png ] && echo yes" || true)"

# Each unit writes its metrics file in its state directory, and Debian's node exporter reads
# both through the links that root places in its own directory, as the man page says.
check "the template unit's metrics file" "-rw-r--r-- pantograph 1" \
  "$(inside "stat -c '%A %U' /var/lib/pantograph/metrics/pantograph@core-network.prom | tr '\n' ' ';
    sed -n 's/^pantograph_thumbnail_success{name=\"core-network\"} //p' /var/lib/pantograph/metrics/pantograph@core-network.prom" || true)"
check "the list unit's metrics file" "1 1" \
  "$(inside "sed -n 's/^pantograph_thumbnail_success{name=\"dc-[a-z]*\"} //p' /var/lib/pantograph/metrics/pantograph.prom | tr '\n' ' ' | sed 's/ $//'" || true)"
online "apt-get install -y -qq --no-install-recommends prometheus-node-exporter curl" > /dev/null 2>&1
inside "ln -sf /var/lib/pantograph/metrics/pantograph.prom /var/lib/pantograph/metrics/pantograph@core-network.prom \
  /var/lib/prometheus/node-exporter/; systemctl restart prometheus-node-exporter
  for i in \$(seq 50); do curl -sf http://127.0.0.1:9100/metrics > /root/scrape && break; sleep 0.2; done"
check "the node exporter reads both files" "node_textfile_scrape_error 0 2 2" \
  "$(inside "grep '^node_textfile_scrape_error' /root/scrape | tr '\n' ' '
    grep -c '^pantograph_run_exit_status{run=\"pantograph[@.]' /root/scrape | tr '\n' ' '
    grep -c '^pantograph_thumbnail_success{name=\"dc-' /root/scrape" || true)"
check "no series of the two files given twice" "" \
  "$(inside "journalctl -u prometheus-node-exporter -o cat --no-pager | grep 'collected before'" || true)"

# The list unit makes its diagrams with -tabs 4 unless the environment file says otherwise: a
# value there reaches the command line (one out of range is refused as a bad option).
inside "echo PANTOGRAPH_TABS=17 >> /etc/pantograph/pantograph.env"
inside "systemctl start pantograph.service" || true
check "PANTOGRAPH_TABS of the environment file reaches the list unit" "1" \
  "$(inside "journalctl -u pantograph.service -o cat --no-pager | grep -c 'invalid value \"17\" for flag -tabs'" || true)"
inside "sed -i '/^PANTOGRAPH_TABS=/d' /etc/pantograph/pantograph.env; systemctl reset-failed pantograph.service"

# PANTOGRAPH_SIZE reaches the command line as the option's two words: 1200x800 fitted in
# 400x300 is 400x267.
inside "sed -i \"s#^PANTOGRAPH_SIZE=.*#PANTOGRAPH_SIZE='-fit 400x300'#\" /etc/pantograph/pantograph.env"
inside "systemctl start pantograph.service" || true
check "the list unit passes PANTOGRAPH_SIZE" "400x267" \
  "$(od -An -tu1 -j16 -N8 "$root/var/lib/pantograph/dc-east.png" 2>/dev/null |
    awk '{print ($1*16777216+$2*65536+$3*256+$4) "x" ($5*16777216+$6*65536+$7*256+$8)}')"
inside "sed -i 's#^PANTOGRAPH_SIZE=.*#PANTOGRAPH_SIZE=#' /etc/pantograph/pantograph.env"

# A front end behind a private CA: -ca added to the unit's command line as the man page says,
# with certutil installed, which the package only recommends.
certs="$root/root/certs"
mkdir -p "$certs"
key="openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
(cd "$certs" &&
  $key -x509 -keyout ca.key -out ca.pem -subj '/CN=check CA' \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign &&
  $key -keyout server.key -out server.csr -subj /CN=127.0.0.1 &&
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > server.ext &&
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext \
    -out server.pem) > /dev/null 2>&1
start_standin tls --port 8443 --pass check-pass --tls-cert "$certs/server.pem" --tls-key "$certs/server.key"
online "apt-get install -y -qq --no-install-recommends libnss3-tools" > /dev/null 2>&1
inside "cp /root/certs/ca.pem /etc/pantograph/ca.pem; mkdir -p /etc/systemd/system/pantograph@.service.d
printf '[Service]\nExecStart=\nExecStart=/usr/bin/pantograph -address https://127.0.0.1:8443/icingaweb2 -path /var/lib/pantograph/ -name %%i -user tessel -pass-file \${CREDENTIALS_DIRECTORY}/password -ca /etc/pantograph/ca.pem\n' \
  > /etc/systemd/system/pantograph@.service.d/ca.conf; systemctl daemon-reload"
inside "systemctl start pantograph@behind-ca.service" || true
check "a front end behind a private CA, with -ca under the unit" "yes" \
  "$(inside "[ -s /var/lib/pantograph/behind-ca.png ] && echo yes" || true)"
inside "rm -r /etc/systemd/system/pantograph@.service.d; systemctl daemon-reload"
# The same by hand with the headless shell, the other browser the package takes: alone on PATH.
online "apt-get install -y -qq --no-install-recommends chromium-headless-shell" > /dev/null 2>&1
echo "   $kind: $(inside "dpkg-query -W chromium-headless-shell" | tr '\t' '=')"
check "the headless shell behind a private CA, with -ca" "yes" "$(inside "mkdir -p /root/shell &&
  ln -sf /usr/bin/chromium-headless-shell /usr/bin/certutil /usr/bin/pkill /root/shell/ &&
  PATH=/root/shell /usr/bin/pantograph -address https://127.0.0.1:8443/icingaweb2 -path /root/ -name shell-ca \
    -pass check-pass -ca /root/certs/ca.pem > /root/shell-ca.out 2>&1 && [ -s /root/shell-ca.png ] && echo yes" || true)"

# The stop comes while the run waits for the load notice of "silent", which never comes: with
# a browser of the run's own, a diagram that loads may be written within the 3 s, before the stop.
since=$(date '+%Y-%m-%d %H:%M:%S')
sleep 1
inside "systemctl start --no-block pantograph@silent.service; sleep 3; systemctl stop pantograph@silent.service"
check "a stop leaves the unit inactive" "ActiveState=inactive Result=success" \
  "$(inside "systemctl show -p ActiveState -p Result pantograph@silent.service" | sort | tr '\n' ' ' | sed 's/ $//')"
check "a stop's lines are the documented ones" "[ERROR]  interrupted by signal: terminated" \
  "$(inside "journalctl -u pantograph@silent.service --since '$since' -o cat --no-pager | grep -F '[ERROR]'")"

inside "echo wrong > /etc/pantograph/password"
inside "systemctl start pantograph@dc-east.service" 2>/dev/null || true
check "a failed run leaves the unit failed" "failed" "$(inside "systemctl is-failed pantograph@dc-east.service" || true)"

inside "systemctl enable --now pantograph@core-network.timer pantograph@wide.timer pantograph.timer" > /dev/null 2>&1
inside "apt-get remove -y -qq pantograph" > /dev/null 2>&1
check "after remove: no timer waits" "0" "$(inside "systemctl list-timers --no-pager --no-legend | grep -c pantograph" || true)"
check "after remove: no failed unit" "" "$(inside "systemctl --failed --no-legend --plain")"
inside "apt-get purge -y -qq pantograph" > /dev/null 2>&1
check "after purge: no links" "" "$(inside "ls /etc/systemd/system/*.wants/ | grep pantograph" || true)"
check "after purge: no timer listed" "0" "$(inside "systemctl list-timers --all --no-pager --no-legend | grep -c pantograph" || true)"
inside "apt-get install -y -qq --no-install-recommends /root/pantograph.deb" > /dev/null 2>&1
check "reinstalled: the timer is not enabled" "disabled" "$(inside "systemctl is-enabled pantograph@core-network.timer" || true)"
inside "apt-get purge -y -qq pantograph" > /dev/null 2>&1

inside "poweroff" > /dev/null 2>&1 || true
wait $nspawn_pid 2>/dev/null || true
exit $failed
