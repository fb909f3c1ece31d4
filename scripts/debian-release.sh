# Sourced by the scripts that differ per Debian release: sets DEBIAN_CODENAME (bookworm, trixie,
# forky) and DEBIAN_MAJOR (12, 13, 14), or stops with one line on a system it does not know.
# VELTRAK_OS_RELEASE names another os-release file (tests).

os_release=${VELTRAK_OS_RELEASE:-/etc/os-release}
DEBIAN_CODENAME=$( . "$os_release" 2>/dev/null && echo "${VERSION_CODENAME:-}")
# Debian testing's os-release names no release number.
case "$DEBIAN_CODENAME" in
  bookworm) DEBIAN_MAJOR=12 ;;
  trixie) DEBIAN_MAJOR=13 ;;
  forky) DEBIAN_MAJOR=14 ;;
  *)
    pretty=$( . "$os_release" 2>/dev/null && echo "${PRETTY_NAME:-unknown}")
    echo "$(basename "$0"): ${pretty:-this system} is not a release Veltrak is built for (Debian 12 bookworm, Debian 13 trixie, Debian testing forky)" >&2
    exit 1
    ;;
esac
export DEBIAN_CODENAME DEBIAN_MAJOR
