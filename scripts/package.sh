#!/usr/bin/env bash
# Builds the Debian package veltrak_<version>_<arch>.deb into ./build and prints its path.
# Builds only the installed programs; the build folder is configured first if needed.
set -euo pipefail
cd "$(dirname "$0")/.."

# The package installs below /usr, and the programs are built knowing it (the About window
# finds the licences in /usr/share/doc/veltrak), so build/ is configured for that prefix.
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr "${launcher[@]}" >/dev/null

# Every target with an install rule, and the compressed manual pages and changelog.
targets=(veltrak veltrak_packaging_files)
for program in veltrak-gui veltrak-certs; do
  if cmake --build build --target help | grep -x "\.\.\. $program" >/dev/null; then targets+=("$program"); fi
done
cmake --build build -j"$(nproc)" --target "${targets[@]}" >/dev/null

rm -f build/veltrak_*.deb
(cd build && cpack -G DEB -B "$PWD" >/dev/null)
rm -rf build/_CPack_Packages
deb=$(ls build/veltrak_*.deb)
echo "$PWD/$deb"
