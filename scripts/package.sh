#!/usr/bin/env bash
# Builds the Debian packages veltrak_<version>_<arch>.deb (tunnel, certificate tool, units) and
# veltrak-gui_<version>_<arch>.deb (control panel) for the Debian release it runs on into ./build
# and prints their paths, veltrak first. On a release whose archive has no GOST engine (Debian 13)
# the engine backport (scripts/build-gost-engine.sh) lands beside them and its path comes third:
# build/ then holds every package a user of that release installs.
# Only the installed programs are built, in their own folder (build-deb) with Debian's build flags.
# The version carries the release and grows with every build: 1.0+<UTC build time>+deb<release>
# (VELTRAK_BUILD_STAMP sets the build time's digits), so apt offers each new build as an upgrade.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/debian-release.sh
stamp=${VELTRAK_BUILD_STAMP:-$(date -u +%Y%m%d%H%M%S)}
base=$(sed -n 's/^project(veltrak VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
version="$base+$stamp+deb$DEBIAN_MAJOR"

# Debian's flags: stack protector, _FORTIFY_SOURCE, format checks; PIE is the compiler's default
# and the project links with RELRO and BIND_NOW.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

# The package installs below /usr, and the programs are built knowing it (the About window
# finds the licences in /usr/share/doc/veltrak). No tests, benchmarks or fuzz targets: "all" is
# then what the packages hold, which is what cpack's install step builds.
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr "${launcher[@]}" \
  -DVELTRAK_PACKAGE_VERSION="$version" -DVELTRAK_PACKAGE_RELEASE="$DEBIAN_CODENAME" \
  -DVELTRAK_BUILD_TESTS=OFF -DVELTRAK_BUILD_BENCH=OFF -DVELTRAK_BUILD_FUZZ=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build build-deb -j"$(nproc)" >/dev/null

mkdir -p build
rm -f build-deb/*.deb build/veltrak_*.deb build/veltrak-gui_*.deb build/libengine-gost-openssl_*.deb
(cd build-deb && cpack -G DEB -B "$PWD" >/dev/null)
rm -rf build-deb/_CPack_Packages
for deb in build-deb/veltrak_*.deb build-deb/veltrak-gui_*.deb; do
  [ -e "$deb" ] || continue
  mv "$deb" build/
  echo "$PWD/build/$(basename "$deb")"
done
if [ "$DEBIAN_CODENAME" = trixie ]; then
  engine=$(bash scripts/build-gost-engine.sh)
  cp "$engine" build/
  echo "$PWD/build/$(basename "$engine")"
fi
