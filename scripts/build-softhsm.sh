#!/usr/bin/env bash
# Builds SoftHSM 2 with GOST support from Debian's source package (Debian's own softhsm2 is built
# without GOST): the PKCS#11 module the token tests sign with. Cached: skipped when already built.
# Prints nothing but progress on stderr; the module path is <prefix>/lib/softhsm/libsofthsm2.so.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/debian-release.sh"

PREFIX="${VELTRAK_SOFTHSM_PREFIX:-/var/cache/veltrak/softhsm-gost}"
MODULE="$PREFIX/lib/softhsm/libsofthsm2.so"
if [ -f "$MODULE" ] && [ -x "$PREFIX/bin/softhsm2-util" ]; then
  echo "build-softhsm: already built at $PREFIX" >&2
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# apt-get source needs a deb-src entry; Debian images often come without one.
if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "build-softhsm: adding Debian's source index to apt" >&2
  $SUDO tee /etc/apt/sources.list.d/veltrak-deb-src.sources >/dev/null <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $DEBIAN_CODENAME
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  flock /tmp/apt.lock $SUDO apt-get update -qq
fi

WORK="${PREFIX}.build"
rm -rf "$WORK"
mkdir -p "$WORK"
cd "$WORK"
# --download-only and no failure on the Debian patch tarball (it may be missing from the mirror):
# only the upstream (orig) tarball is built, with GOST switched on.
apt-get source --download-only softhsm2 >&2 || true
orig=$(ls softhsm2_*.orig.tar.* 2>/dev/null | head -n1 || true)
if [ -z "$orig" ]; then
  echo "build-softhsm: apt-get source could not fetch softhsm2's upstream tarball" >&2
  exit 1
fi
tar xf "$orig"
src=$(find . -maxdepth 1 -type d -name 'softhsm*' | head -n1)
cd "$src"
./configure --prefix="$PREFIX" --with-crypto-backend=openssl --enable-gost \
  --disable-non-paged-memory >&2
make -j"$(nproc)" >&2
make install >&2
cd /
rm -rf "$WORK"
test -f "$MODULE"
echo "build-softhsm: built $MODULE" >&2
