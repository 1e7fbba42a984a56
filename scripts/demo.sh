#!/usr/bin/env bash
# The demo: builds the tool and the stand-in front end, starts the stand-in on a loopback
# port, lets pantograph make a thumbnail of its diagram (the first run starts the browser and
# logs in), and tells where the picture is. Browser and stand-in run in namespaces of their
# own and are gone when the demo ends.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
build="$(pwd)/${BUILD_DIR:-build}"
out="$(pwd)/out"
mkdir -p "$out"
rm -f "$out/dummymap.png"

demo_pass="demo-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')"
cat > "$out/.demo-run.sh" <<SCRIPT
#!/bin/sh
"$build/standin/tessel-standin" --port 8080 --pass "\$DEMO_PASS" > "$out/.standin.out" 2> "$out/.standin.log" &
standin=\$!
for i in \$(seq 100); do grep -q listening "$out/.standin.out" && break; sleep 0.05; done
"$build/pantograph" -debug -address http://127.0.0.1:8080/icingaweb2 -path "$out/" -name dummymap -pass "\$DEMO_PASS"
status=\$?
kill \$standin
exit \$status
SCRIPT
chmod +x "$out/.demo-run.sh"

echo "Running: pantograph -debug -address http://127.0.0.1:8080/icingaweb2 -path $out/ -name dummymap -pass ..."
DEMO_PASS="$demo_pass" tests/support/sandbox.sh "$out/.demo-run.sh"
echo
echo "Thumbnail written: $out/dummymap.png"
