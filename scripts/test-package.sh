#!/usr/bin/env bash
# Checks the Debian package: it builds and lintian passes it (scripts/package.sh), it holds
# exactly the files it should, its man page lints clean, its units pass systemd-analyze
# verify, and its binary, unpacked into a temporary root (never installed), makes a right
# thumbnail of the stand-in's diagram in namespaces of its own. Needs the stand-in from
# scripts/build.sh (in build/ or $BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
standin="$(pwd)/${BUILD_DIR:-build}/standin/tessel-standin"
[ -x "$standin" ] || { echo "no stand-in at $standin: run scripts/build.sh first" >&2; exit 1; }

scripts/package.sh
deb="$(ls dist/pantograph_*.deb)"
work="$(mktemp -d /tmp/pantograph-pkgtest-XXXXXX)"
trap 'rm -rf "$work"' EXIT
root="$work/root"
dpkg-deb -x "$deb" "$root"

failed=0
fail() {
  echo "FAIL: $1" >&2
  [ -s "$work/out" ] && sed 's/^/    /' "$work/out" >&2
  failed=1
}
pass() { echo "ok: $1"; }

# The files, their modes and owners; directories are left out.
cat > "$work/expected-files" <<'EOF'
-rw------- root/root ./etc/pantograph/pantograph.env
-rw------- root/root ./etc/pantograph/password
-rw-r--r-- root/root ./lib/systemd/system/pantograph.service
-rw-r--r-- root/root ./lib/systemd/system/pantograph.timer
-rw-r--r-- root/root ./lib/systemd/system/pantograph@.service
-rw-r--r-- root/root ./lib/systemd/system/pantograph@.timer
-rwxr-xr-x root/root ./usr/bin/pantograph
-rw-r--r-- root/root ./usr/share/doc/pantograph/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/pantograph/copyright
-rw-r--r-- root/root ./usr/share/doc/pantograph/examples/pantograph-alerts.yml
-rw-r--r-- root/root ./usr/share/doc/pantograph/examples/pantograph-icinga2.conf
-rw-r--r-- root/root ./usr/share/doc/pantograph/examples/pantograph.cron
-rw-r--r-- root/root ./usr/share/lintian/overrides/pantograph
-rw-r--r-- root/root ./usr/share/man/man1/pantograph.1.gz
EOF
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | LC_ALL=C sort -k3 > "$work/files"
if diff -u "$work/expected-files" "$work/files" > "$work/out"; then pass "file list"; else fail "file list"; fi

dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | LC_ALL=C sort > "$work/depends"
{ echo "conffiles: $(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | LC_ALL=C sort | tr '\n' ' ')"
  grep -qx chromium "$work/depends" || echo "no Depends on chromium"
  dpkg-deb -f "$deb" Depends | grep -q 'chromium | chromium-headless-shell' || echo "no headless shell in place of chromium"
  [ "$(dpkg-deb -f "$deb" Recommends)" = libnss3-tools ] || echo "no Recommends on libnss3-tools (certutil, for -ca)"
  grep -qx procps "$work/depends" || echo "no Depends on procps"
  grep -q '^libc6$' "$work/depends" || echo "no shared-library Depends"
} > "$work/out"
if [ "$(cat "$work/out")" = "conffiles: /etc/pantograph/pantograph.env /etc/pantograph/password " ]; then pass "conffile and Depends"; else fail "conffile and Depends"; fi

if mandoc -T lint -W all "$root/usr/share/man/man1/pantograph.1.gz" > "$work/out" 2>&1 && [ ! -s "$work/out" ]; then
  pass "man page lints clean"
else
  fail "man page lint"
fi

# systemd-analyze needs the unit's program where the unit names it: point it into the
# unpacked root. It also looks up the man page of Documentation=. Warnings do not change its
# exit status, so any output fails the check.
mkdir "$work/units"
for unit in pantograph@.service pantograph.service; do
  sed "s#=/usr/bin/pantograph #=$root/usr/bin/pantograph #" "$root/lib/systemd/system/$unit" > "$work/units/$unit"
done
cp "$root/lib/systemd/system/pantograph@.timer" "$root/lib/systemd/system/pantograph.timer" "$work/units/"
if MANPATH="$root/usr/share/man" systemd-analyze verify "$work/units/pantograph@.service" "$work/units/pantograph@.timer" \
  "$work/units/pantograph.service" "$work/units/pantograph.timer" > "$work/out" 2>&1 &&
  [ ! -s "$work/out" ]; then
  pass "systemd-analyze verify"
else
  fail "systemd-analyze verify"
fi

# The packaged binary against the stand-in, with the real browser, in a sandbox.
mkdir "$work/thumbs"
cat > "$work/run.sh" <<SCRIPT
#!/bin/sh
"$standin" --port 8080 --pass package-check > "$work/standin.out" 2>/dev/null &
for i in \$(seq 100); do grep -q listening "$work/standin.out" && break; sleep 0.05; done
"$root/usr/bin/pantograph" -address http://127.0.0.1:8080/icingaweb2 -path "$work/thumbs/" -name core-network -pass package-check
SCRIPT
chmod +x "$work/run.sh"
status=0
tests/support/sandbox.sh "$work/run.sh" > "$work/out" 2>&1 || status=$?
png="$work/thumbs/core-network.png"
# A whole PNG: signature, the IHDR size, and the IEND chunk at the end.
signature="$(od -An -tx1 -N8 "$png" 2>/dev/null | tr -d ' \n')"
size="$(od -An -tu1 -j16 -N8 "$png" 2>/dev/null | awk '{print ($1*16777216+$2*65536+$3*256+$4) "x" ($5*16777216+$6*65536+$7*256+$8)}')"
ending="$(tail -c 12 "$png" 2>/dev/null | od -An -tx1 | tr -d ' \n')"
if [ "$status" -eq 0 ] && grep -q '^\[INFO \]Successfully took screenshot$' "$work/out" &&
  [ "$signature" = 89504e470d0a1a0a ] && [ "$size" = 1200x800 ] && [ "$ending" = 0000000049454e44ae426082 ]; then
  pass "packaged binary makes a 1200x800 thumbnail"
else
  echo "status $status, signature ${signature:-none}, size ${size:-none}, end ${ending:-none}" >> "$work/out"
  fail "packaged binary's thumbnail"
fi

[ "$failed" -eq 0 ] || { echo "package checks failed" >&2; exit 1; }
echo "package checks passed"
