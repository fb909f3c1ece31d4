#!/usr/bin/env bash
# The GOST engine for a Debian release whose archive has none (Debian 13): Debian's own package of
# the version Debian testing carries, as a backport of ours. Its version is Debian's with
# "~bpo<release>+1" appended, so it sorts below Debian's own and the release's package (or the next
# release's) replaces it. Built from Debian's source package (Debian's build runs the engine's own
# tests); where the mirror serves testing's index but not the source files, Debian's binary package
# of that version is taken and given the backport version. apt checks either against testing's
# signed index. Nothing but Debian's archive is fetched.
# Cached in /var/cache/veltrak/gost-engine/<codename>; prints the package's path on stdout.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/debian-release.sh"

cache="${VELTRAK_CACHE:-/var/cache/veltrak}/gost-engine/$DEBIAN_CODENAME"
existing=$(ls "$cache"/libengine-gost-openssl_*~bpo"$DEBIAN_MAJOR"+1_*.deb 2>/dev/null | tail -n1 || true)
if [ -n "$existing" ]; then
  echo "build-gost-engine: already built: $existing" >&2
  echo "$existing"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
mirror="${VELTRAK_DEBIAN_MIRROR:-http://deb.debian.org/debian}"

# testing's index in a private apt state: the system's own sources stay as they are. A mirror may
# keep testing's index past its Valid-Until; the index's signature still holds.
apt_state=$cache/apt
mkdir -p "$apt_state/lists/partial" "$apt_state/archives/partial"
cat >"$apt_state/sources.list" <<EOF
deb [check-valid-until=no signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror testing main
deb-src [check-valid-until=no signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror testing main
EOF
testing_apt=(-o "Dir::Etc::SourceList=$apt_state/sources.list" -o Dir::Etc::SourceParts=/nonexistent
             -o "Dir::State::Lists=$apt_state/lists" -o "Dir::Cache::Archives=$apt_state/archives"
             -o "Dir::State::Status=$apt_state/status" -o APT::Sandbox::User=root)
: >"$apt_state/status"
apt-get -qq "${testing_apt[@]}" update >&2

version=$(apt-cache "${testing_apt[@]}" showsrc libengine-gost-openssl | sed -n 's/^Version: //p' | head -n1)
if [ -z "$version" ]; then
  echo "build-gost-engine: Debian testing's index lists no libengine-gost-openssl" >&2
  exit 1
fi
backport="$version~bpo$DEBIAN_MAJOR+1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

if apt-get -qq "${testing_apt[@]}" source --download-only "libengine-gost-openssl=$version" >&2 2>/dev/null; then
  echo "build-gost-engine: building Debian's source package $version as $backport" >&2
  dpkg-source -x ./*.dsc src >&2
  {
    echo "libengine-gost-openssl ($backport) $DEBIAN_CODENAME-backports; urgency=medium"
    echo
    echo "  * Rebuild for Debian $DEBIAN_MAJOR ($DEBIAN_CODENAME), whose archive has no GOST engine."
    echo
    echo " -- Veltrak developers <veltrak@example.org>  $(date -R)"
    echo
    cat src/debian/changelog
  } >changelog.new
  mv changelog.new src/debian/changelog
  $SUDO apt-get build-dep -y -qq --no-install-recommends ./src >&2
  (cd src && dpkg-buildpackage -b -us -uc -j"$(nproc)" >&2)
  built=$(ls libengine-gost-openssl_"${backport#*:}"_*.deb)
else
  echo "build-gost-engine: the mirror serves no source files of $version; taking Debian's binary package as $backport" >&2
  apt-get -qq "${testing_apt[@]}" download "libengine-gost-openssl=$version" >&2
  dpkg-deb -R libengine-gost-openssl_*.deb pkg
  sed -i "s/^Version: .*/Version: $backport/" pkg/DEBIAN/control
  built="libengine-gost-openssl_${backport#*:}_$(dpkg --print-architecture).deb"
  dpkg-deb --root-owner-group -Zxz -b pkg "$built" >&2
fi

mkdir -p "$cache"
cp "$built" "$cache/"
echo "build-gost-engine: built $cache/$built" >&2
echo "$cache/$built"
