#!/usr/bin/env bash
# Builds and checks Veltrak for another Debian release in a root of it (debootstrap, kept with its
# installed packages and build folders in /var/cache/veltrak/roots/<codename>-build): the packages
# (with the GOST engine backport where the release lacks one), two builds of them, the crypto's and
# the record engine's suites (known-answer vectors, differential tests against the release's GOST
# engine, live sessions), then packaging/tests/apt-repo-test.sh with those packages on fresh roots.
# Usage (root, on any of the releases): test-release-root.sh CODENAME
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)
. "$project/packaging/tests/debian-roots.sh"
codename=$1
root=$roots_cache/$codename-build
step() { echo "test-release-root ($codename): $*"; }

if [ ! -f "$root/etc/os-release" ]; then
  step "making the build root"
  rm -rf "$root"
  root_fresh "$codename" "$root"
fi

# The project's files as a clean clone has them; the root's build folders stay for the next run.
src=$root/src/veltrak
mkdir -p "$src"
find "$src" -mindepth 1 -maxdepth 1 ! -name 'build*' -exec rm -rf {} +
tar -C "$project" --exclude=./.git --exclude='./build*' --exclude=./demo/run -cf - . | tar -C "$src" -xf -
rm -rf "$src"/build/*.deb

in_build_root() { in_root "$root" --chdir=/src/veltrak -- "$@"; }

step "installing what the release needs (scripts/install-deps.sh)"
in_build_root bash scripts/install-deps.sh
step "two builds of the packages (scripts/package.sh)"
out=$(mktemp -d /var/tmp/veltrak-release.XXXXXX)
trap 'rm -rf "$out"' EXIT
now=$(date -u +%s)
for build in 1 2; do
  in_build_root env VELTRAK_BUILD_STAMP="$(date -u -d "@$((now + build))" +%Y%m%d%H%M%S)" bash scripts/package.sh >"$out/built"
  mkdir "$out/build$build"
  while read -r deb; do cp "$root$deb" "$out/build$build/"; done <"$out/built"
  step "build $build: $(cd "$out/build$build" && echo *.deb)"
done
mapfile -t debs <"$out/built"
in_build_root bash packaging/tests/check-package.sh "${debs[0]}" "${debs[1]}"

step "the crypto's and the record engine's suites against the release's GOST engine"
in_build_root cmake -S . -B build-release-test -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELTRAK_BUILD_GUI=OFF -DVELTRAK_BUILD_BENCH=OFF >/dev/null
in_build_root cmake --build build-release-test -j"$(nproc)" \
  --target gostcrypto_tests gostrecord_tests gostrecord_live_tests >/dev/null
for suite in gostcrypto/tests/gostcrypto_tests gostrecord/tests/gostrecord_tests gostrecord/tests/gostrecord_live_tests; do
  in_build_root "build-release-test/$suite" --gtest_brief=1
done

step "the packages from our apt repository on fresh roots"
bash "$project/packaging/tests/apt-repo-test.sh" "$codename" "$out/build1" "$out/build2"
step "pass"
