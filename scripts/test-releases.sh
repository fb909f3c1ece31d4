#!/usr/bin/env bash
# Our packages as users of each release install them from our apt repository: this machine's
# release with two builds made here, then Debian 13 built and checked in a root of its own
# (scripts/test-release-root.sh) when this machine runs another release. Root; after scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/debian-release.sh
out=$(mktemp -d /var/tmp/veltrak-releases.XXXXXX)
trap 'rm -rf "$out"' EXIT

now=$(date -u +%s)
for build in 1 2; do
  mkdir "$out/build$build"
  VELTRAK_BUILD_STAMP="$(date -u -d "@$((now + build))" +%Y%m%d%H%M%S)" bash scripts/package.sh | xargs cp -t "$out/build$build"
done
bash packaging/tests/apt-repo-test.sh "$DEBIAN_CODENAME" "$out/build1" "$out/build2"

if [ "$DEBIAN_CODENAME" != trixie ]; then
  bash scripts/test-release-root.sh trixie
fi
