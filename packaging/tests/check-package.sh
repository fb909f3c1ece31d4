#!/usr/bin/env bash
# Checks the built packages: what each declares and holds, that the programs carry Debian's
# hardening, that the maintainer scripts leave no tunnel running after a remove, and lintian
# without errors.
# Usage: check-package.sh VELTRAK_DEB [VELTRAK_GUI_DEB]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
deb=$1
gui_deb=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/veltrak gui_root=$work/veltrak-gui
dpkg-deb -x "$deb" "$root"
mkdir -p "$work/control"
dpkg-deb -e "$deb" "$work/control"

failures=0
fail() { echo "check-package: $*"; failures=$((failures + 1)); }

# What the files of one package are, relative to its root.
contents() { (cd "$1" && find . -type f -o -type l | sed 's|^\.||' | sort); }

# veltrak: a headless gateway installs it alone, so nothing of Qt or X.
[ "$(dpkg-deb -f "$deb" Package)" = veltrak ] || fail "$deb is not the package veltrak"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libengine-gost-openssl libssl3 libboost-log libc6; do
  [[ $depends == *"$dep"* ]] || fail "veltrak: Depends lacks $dep: $depends"
done
[[ $depends != *qt* && $depends != *libx* ]] || fail "veltrak depends on GUI libraries: $depends"
programs=(veltrak)
if [ -d "$here/../../certtool" ]; then programs+=(veltrak-certs); fi
for f in "${programs[@]/#/usr/bin/}" \
         usr/lib/systemd/user/veltrak@.service usr/lib/systemd/system/veltrak@.service \
         usr/lib/sysusers.d/veltrak.conf usr/lib/tmpfiles.d/veltrak.conf etc/veltrak/veltrak.conf \
         usr/share/bash-completion/completions/veltrak usr/share/man/man1/veltrak.1.gz \
         usr/share/doc/veltrak/copyright usr/share/doc/veltrak/changelog.gz; do
  [ -f "$root/$f" ] || fail "veltrak: /$f missing"
done
if [[ " ${programs[*]} " == *" veltrak-certs "* ]]; then
  [ -f "$root/usr/share/bash-completion/completions/veltrak-certs" ] || fail "no completion for veltrak-certs"
fi
for f in usr/bin/veltrak-gui usr/share/applications/veltrak-gui.desktop usr/share/man/man1/veltrak-gui.1.gz; do
  [ ! -e "$root/$f" ] || fail "veltrak holds the panel's /$f"
done
for script in prerm postinst postrm; do
  [ -x "$work/control/$script" ] || fail "veltrak: no $script"
done

# /usr/bin holds programs only, and each has its manual page.
check_programs() {
  local tree=$1 f name
  for f in "$tree"/usr/bin/*; do
    name=$(basename "$f")
    file -b "$f" | grep -q '^ELF .* executable' || fail "/usr/bin/$name is not a program"
    [ -f "$tree/usr/share/man/man1/$name.1.gz" ] || fail "no manual page for $name"
    # Debian's hardening: stack protector and _FORTIFY_SOURCE leave their imports; PIE, full RELRO.
    local symbols dynamic
    symbols=$(nm -D --undefined-only "$f")
    grep -q '__stack_chk_fail' <<<"$symbols" || fail "$name: no stack protector (__stack_chk_fail)"
    grep -qE ' __[a-z0-9_]+_chk(@|$)' <<<"$symbols" || fail "$name: no _FORTIFY_SOURCE (*_chk) imports"
    file -b "$f" | grep -q 'pie executable' || fail "$name is not PIE"
    dynamic=$(readelf -d "$f")
    grep -q 'BIND_NOW' <<<"$dynamic" || fail "$name: no BIND_NOW"
    readelf -lW "$f" | grep -q GNU_RELRO || fail "$name: no RELRO"
  done
}
check_programs "$root"

# One version: the package's and the one the tunnel prints.
version=$(dpkg-deb -f "$deb" Version)
shown=$("$root/usr/bin/veltrak" -v | head -1)
[ "$shown" = "Veltrak $version" ] || fail "package version $version, veltrak -v says '$shown'"

# veltrak-gui: the panel and what a desktop needs; the tunnel comes from veltrak of the same version.
if [ -n "$gui_deb" ]; then
  dpkg-deb -x "$gui_deb" "$gui_root"
  [ "$(dpkg-deb -f "$gui_deb" Package)" = veltrak-gui ] || fail "$gui_deb is not the package veltrak-gui"
  gui_depends=$(dpkg-deb -f "$gui_deb" Depends)
  for dep in "veltrak (= $version)" libqt5widgets5 libc6; do
    [[ $gui_depends == *"$dep"* ]] || fail "veltrak-gui: Depends lacks $dep: $gui_depends"
  done
  for f in usr/bin/veltrak-gui usr/share/applications/veltrak-gui.desktop usr/share/man/man1/veltrak-gui.1.gz \
           usr/share/icons/hicolor/48x48/apps/veltrak-gui.png \
           usr/share/doc/veltrak-gui/copyright usr/share/doc/veltrak-gui/changelog.gz \
           usr/share/doc/veltrak/license.txt usr/share/doc/veltrak/license_ru.txt; do
    [ -f "$gui_root/$f" ] || fail "veltrak-gui: /$f missing"
  done
  shared=$(comm -12 <(contents "$root") <(contents "$gui_root"))
  [ -z "$shared" ] || fail "both packages hold: $shared"
  check_programs "$gui_root"
  desktop-file-validate "$gui_root/usr/share/applications/veltrak-gui.desktop" || fail "desktop file not valid"
  grep -q '^Name\[ru\]=' "$gui_root/usr/share/applications/veltrak-gui.desktop" || fail "desktop file: no Name[ru]"
fi

# The maintainer scripts without a booted systemd: a remove stops what runs the removed program.
bash "$here/check-maintainer-scripts.sh" "$work/control" "$root" || fail "maintainer scripts"

for package in "$deb" $gui_deb; do
  if ! report=$(lintian --fail-on error "$package" 2>&1); then fail "lintian reports errors for $package"; fi
  grep -v 'running with root privileges' <<<"$report" || true
  if grep -q 'hardening-no-fortify-functions' <<<"$report"; then fail "$package: hardening-no-fortify-functions"; fi
done

if [ $failures -gt 0 ]; then exit 1; fi
echo "check-package: $deb${gui_deb:+ and $gui_deb} pass"
