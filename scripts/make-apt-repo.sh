#!/usr/bin/env bash
# Lays out a signed apt repository of Veltrak's packages for the Debian release it runs on, with
# Debian's own tools (apt-ftparchive, gpg). Other releases already in the folder stay; the same
# release gets the given packages added to its pool and its index made anew.
#
# Usage: VELTRAK_REPO_KEY=KEY make-apt-repo.sh REPO_DIR [PACKAGE.deb ...]
#   KEY        the maintainer's signing key, kept outside the project: a file holding the exported
#              secret key, or a key id or fingerprint in the caller's GnuPG keyring
#   PACKAGE    default: build/*.deb (what scripts/package.sh left: on Debian 13 with the engine backport)
#
# The folder then holds dists/<codename>/{InRelease,Release,Release.gpg,main/binary-<arch>/Packages*},
# pool/<codename>/*.deb and veltrak-archive-keyring.gpg (the public key users name with signed-by).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/debian-release.sh"

if [ $# -lt 1 ] || [ -z "${VELTRAK_REPO_KEY:-}" ]; then
  echo "usage: VELTRAK_REPO_KEY=<key file or id> $(basename "$0") REPO_DIR [PACKAGE.deb ...]" >&2
  exit 2
fi
repo=$1
shift
packages=("$@")
if [ ${#packages[@]} -eq 0 ]; then
  packages=("$here"/../build/*.deb)
fi
for deb in "${packages[@]}"; do
  [ -f "$deb" ] || { echo "make-apt-repo: no package $deb (run scripts/package.sh first)" >&2; exit 1; }
done

# A key given as a file is used from a keyring of its own, which goes when the script ends.
gpg_args=(--batch --yes --quiet --no-secmem-warning)
key=$VELTRAK_REPO_KEY
if [ -f "$key" ]; then
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  gpg_args+=(--homedir "$home")
  gpg "${gpg_args[@]}" --import "$key"
  key=$(gpg "${gpg_args[@]}" --list-secret-keys --with-colons | awk -F: '/^fpr:/ { print $10; exit }')
fi
gpg "${gpg_args[@]}" --list-secret-keys "$key" >/dev/null 2>&1 || {
  echo "make-apt-repo: no secret key $VELTRAK_REPO_KEY to sign with" >&2
  exit 1
}

arch=$(dpkg --print-architecture)
pool=pool/$DEBIAN_CODENAME
dist=dists/$DEBIAN_CODENAME
mkdir -p "$repo/$pool" "$repo/$dist/main/binary-$arch"
cp "${packages[@]}" "$repo/$pool/"

cd "$repo"
apt-ftparchive packages "$pool" >"$dist/main/binary-$arch/Packages"
gzip -9nkf "$dist/main/binary-$arch/Packages"
xz -kf "$dist/main/binary-$arch/Packages"
rm -f "$dist/Release" "$dist/InRelease" "$dist/Release.gpg"
apt-ftparchive \
  -o APT::FTPArchive::Release::Origin=Veltrak -o APT::FTPArchive::Release::Label=Veltrak \
  -o APT::FTPArchive::Release::Suite="$DEBIAN_CODENAME" -o APT::FTPArchive::Release::Codename="$DEBIAN_CODENAME" \
  -o APT::FTPArchive::Release::Architectures="$arch" -o APT::FTPArchive::Release::Components=main \
  -o APT::FTPArchive::Release::Description="Veltrak for Debian $DEBIAN_MAJOR ($DEBIAN_CODENAME)" \
  release "$dist" >"$dist/Release.new"
mv "$dist/Release.new" "$dist/Release"
gpg "${gpg_args[@]}" --local-user "$key" --clearsign -o "$dist/InRelease" "$dist/Release"
gpg "${gpg_args[@]}" --local-user "$key" --detach-sign -o "$dist/Release.gpg" "$dist/Release"
gpg "${gpg_args[@]}" --export "$key" >veltrak-archive-keyring.gpg

echo "make-apt-repo: $PWD/$dist signed with $key: $(ls "$pool" | tr '\n' ' ')" >&2
