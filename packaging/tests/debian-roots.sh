# Sourced by the tests that run in a Debian root of another release (or a fresh one of this one):
# a minimal bootable Debian made once with debootstrap and kept as a tarball in
# /var/cache/veltrak/roots, fresh copies of it, and commands run inside one with systemd-nspawn.
# Needs root, debootstrap and systemd-container.

roots_cache=${VELTRAK_CACHE:-/var/cache/veltrak}/roots
roots_mirror=${VELTRAK_DEBIAN_MIRROR:-http://deb.debian.org/debian}

# The tarball of a minimal root of CODENAME, made on first use.
root_base() {
  local codename=$1 tarball=$roots_cache/$1-base.tar
  if [ ! -f "$tarball" ]; then
    local tree
    mkdir -p "$roots_cache"
    tree=$(mktemp -d "$roots_cache/$codename.tree.XXXXXX")
    echo "debian-roots: debootstrap $codename (once; kept in $tarball)" >&2
    debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,ca-certificates \
      "$codename" "$tree" "$roots_mirror" >&2
    # A root as a fresh install has it: Debian's archive, its updates and security fixes.
    cat >"$tree/etc/apt/sources.list" <<EOF
deb $roots_mirror $codename main
deb $roots_mirror $codename-updates main
deb http://deb.debian.org/debian-security $codename-security main
EOF
    echo "veltrak-$codename" >"$tree/etc/hostname"
    chmod 755 "$tree"
    tar -C "$tree" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
    rm -rf "$tree"
  fi
  echo "$tarball"
}

# A fresh root of CODENAME in the new folder DIR.
root_fresh() {
  local tarball
  tarball=$(root_base "$1")
  mkdir -p "$2"
  tar -C "$2" -xf "$tarball"
  # The root's own folder is everyone's to pass through, as / is (mktemp made it 0700).
  chmod 755 "$2"
}

# systemd-nspawn keeps its propagation folder in /run/systemd/nspawn, which must be a tmpfs where the
# host's /run is not one (a machine whose first process is not systemd).
nspawn_ready() {
  mkdir -p /run/systemd/nspawn
  if [ "$(stat -f -c %T /run)" != tmpfs ] && ! mountpoint -q /run/systemd/nspawn; then
    mount -t tmpfs tmpfs /run/systemd/nspawn
  fi
}

# Runs a command in root DIR as root, on the host's network, with extra nspawn options before "--".
in_root() {
  local dir=$1
  shift
  local options=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    options+=("$1")
    shift
  done
  [ "${1:-}" = "--" ] && shift
  nspawn_ready
  systemd-nspawn --quiet --register=no --keep-unit --pipe -D "$dir" \
    --setenv=DEBIAN_FRONTEND=noninteractive "${options[@]}" "$@"
}
