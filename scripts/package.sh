#!/usr/bin/env bash
# Builds the Debian packages veltrak_<version>_<arch>.deb (tunnel, certificate tool, units) and
# veltrak-gui_<version>_<arch>.deb (control panel) into ./build and prints their paths, veltrak first.
# Only the installed programs are built, in their own folder (build-deb) with Debian's build flags.
set -euo pipefail
cd "$(dirname "$0")/.."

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
  -DVELTRAK_BUILD_TESTS=OFF -DVELTRAK_BUILD_BENCH=OFF -DVELTRAK_BUILD_FUZZ=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build build-deb -j"$(nproc)" >/dev/null

mkdir -p build
rm -f build-deb/*.deb build/veltrak_*.deb build/veltrak-gui_*.deb
(cd build-deb && cpack -G DEB -B "$PWD" >/dev/null)
rm -rf build-deb/_CPack_Packages
for deb in build-deb/veltrak_*.deb build-deb/veltrak-gui_*.deb; do
  [ -e "$deb" ] || continue
  mv "$deb" build/
  echo "$PWD/build/$(basename "$deb")"
done
