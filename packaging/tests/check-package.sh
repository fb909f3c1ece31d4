#!/usr/bin/env bash
# Checks a built veltrak .deb: what it declares, what it holds, and lintian without errors.
# Usage: check-package.sh DEB
set -euo pipefail
deb=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

failures=0
fail() { echo "check-package: $*"; failures=$((failures + 1)); }

depends=$(dpkg-deb -f "$deb" Depends)
for dep in libengine-gost-openssl libssl3 libboost-log libqt5widgets5 libc6; do
  [[ $depends == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done

# /usr/bin holds programs only, and each has its manual page.
for f in "$root"/usr/bin/*; do
  name=$(basename "$f")
  file -b "$f" | grep -q '^ELF .* executable' || fail "/usr/bin/$name is not a program"
  [ -f "$root/usr/share/man/man1/$name.1.gz" ] || fail "no manual page for $name"
done
programs=(veltrak veltrak-gui)
if [ -d "$(dirname "$0")/../../certtool" ]; then programs+=(veltrak-certs); fi
for p in "${programs[@]}"; do
  [ -x "$root/usr/bin/$p" ] || fail "/usr/bin/$p missing"
done
if [[ " ${programs[*]} " == *" veltrak-certs "* ]]; then
  [ -f "$root/usr/share/bash-completion/completions/veltrak-certs" ] || fail "no completion for veltrak-certs"
fi

# One version: the package's and the one the tunnel prints.
version=$(dpkg-deb -f "$deb" Version)
shown=$("$root/usr/bin/veltrak" -v | head -1)
[ "$shown" = "Veltrak $version" ] || fail "package version $version, veltrak -v says '$shown'"

for f in usr/lib/systemd/user/veltrak@.service usr/lib/systemd/system/veltrak@.service \
         usr/lib/sysusers.d/veltrak.conf usr/lib/tmpfiles.d/veltrak.conf etc/veltrak/veltrak.conf \
         usr/share/bash-completion/completions/veltrak usr/share/applications/veltrak-gui.desktop \
         usr/share/icons/hicolor/48x48/apps/veltrak-gui.png \
         usr/share/doc/veltrak/copyright usr/share/doc/veltrak/changelog.gz \
         usr/share/doc/veltrak/license.txt usr/share/doc/veltrak/license_ru.txt; do
  [ -f "$root/$f" ] || fail "/$f missing"
done

if ! report=$(lintian --fail-on error "$deb" 2>&1); then fail "lintian reports errors"; fi
grep -v 'running with root privileges' <<<"$report" || true

if [ $failures -gt 0 ]; then exit 1; fi
echo "check-package: $deb passes"
