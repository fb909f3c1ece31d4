#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test, demo and benchmark.
# Idempotent: packages already present are skipped, and apt is touched only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libboost-log-dev libboost-program-options-dev libboost-filesystem-dev
  libboost-thread-dev libboost-system-dev
  libssl-dev openssl libengine-gost-openssl
  libp11-kit-dev p11-kit-modules
  qtbase5-dev qttools5-dev-tools qtbase5-dev-tools
  libgtest-dev
  xvfb xauth x11-apps imagemagick
  qttranslations5-l10n
  openbox trayer dunst dbus-x11 xdotool
  stunnel4 socat
  clang libclang-rt-14-dev
  fonts-dejavu-core
  procps psmisc curl
  nginx-light wget netcat-openbsd python3 tinyproxy-bin
  man-db lintian systemd bash-completion file desktop-file-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
