#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, demo and benchmark, on Debian 12,
# Debian 13 or Debian testing. Debian 13 has no GOST engine package: there the engine is built as a
# backport of ours from Debian's own package (scripts/build-gost-engine.sh) and installed from it.
# Idempotent: packages already present are skipped, and apt is touched only when something is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/debian-release.sh"

PACKAGES=(
  build-essential cmake pkg-config
  libboost-log-dev libboost-program-options-dev libboost-filesystem-dev libboost-thread-dev
  libssl-dev openssl
  libp11-kit-dev p11-kit-modules
  qtbase5-dev qttools5-dev-tools qtbase5-dev-tools
  libgtest-dev
  xvfb xauth x11-apps imagemagick
  qttranslations5-l10n
  openbox dunst dbus-x11 xdotool
  stunnel4 socat
  clang libclang-rt-dev
  fonts-dejavu-core
  procps psmisc curl
  nginx-light wget netcat-openbsd python3 tinyproxy-bin
  man-db lintian systemd bash-completion file desktop-file-utils
  dpkg-dev apt-utils gnupg debootstrap systemd-container
  opensmtpd dovecot-pop3d dovecot-imapd vsftpd
)
case "$DEBIAN_CODENAME" in
  # Boost.System became header-only long ago; testing no longer has its package, nor trayer.
  bookworm|trixie) PACKAGES+=(libboost-system-dev trayer) ;;
esac
# Where Debian's archive has the GOST engine, apt installs it; Debian 13's comes from our backport.
engine_from_backport=false
case "$DEBIAN_CODENAME" in
  trixie) engine_from_backport=true ;;
  *) PACKAGES+=(libengine-gost-openssl) ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
for p in "${PACKAGES[@]}"; do
  installed "$p" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
else
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if $engine_from_backport && ! installed libengine-gost-openssl; then
  engine_deb=$(bash "$here/build-gost-engine.sh")
  echo "install-deps: installing the GOST engine backport $engine_deb"
  $SUDO apt-get install -y -qq --no-install-recommends "$engine_deb"
fi
