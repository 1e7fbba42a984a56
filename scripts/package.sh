#!/usr/bin/env bash
# Builds the Debian package into dist/ and checks it with lintian: no error and no warning
# may remain (the ones that stay are overridden in debian/pantograph.lintian-overrides, each
# with its reason). The build runs on a copy of the source tree, so nothing is written
# beside the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh packaging

work="$(mktemp -d /tmp/pantograph-package-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$work/src"

# No test run: the tests need namespaces and a real browser and run in scripts/test.sh.
(cd "$work/src" && DEB_BUILD_OPTIONS="nocheck noddebs" dpkg-buildpackage -b -us -uc -j2 >"$work/build.log" 2>&1) ||
  { tail -n 40 "$work/build.log" >&2; echo "package build failed" >&2; exit 1; }

mkdir -p dist
rm -f dist/pantograph_*.deb
cp "$work"/pantograph_*.deb dist/
deb="$(ls dist/pantograph_*.deb)"
echo "Built $deb"
lintian --fail-on error,warning --display-info --info "$deb"
echo "lintian: no errors or warnings"
