#!/usr/bin/env bash
# The maintainer scripts of veltrak where no systemd runs (a build machine): in a private mount
# namespace /run/systemd/system exists, systemctl only records its calls (the real one needs a
# booted system; the booted trial is in README), and a real tunnel runs from /usr/bin/veltrak.
# Checks that a remove stops the system instances and names the tunnels it cannot stop, and that an
# upgrade restarts the running system instances.
# Usage: check-maintainer-scripts.sh CONTROL_DIR VELTRAK_ROOT   (run as root)
set -euo pipefail
control=$1 package_root=$2
if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
  echo "check-maintainer-scripts: skipped (needs root and mount namespaces)"
  exit 0
fi
if [ "${VELTRAK_IN_NAMESPACE:-}" != 1 ]; then
  exec env VELTRAK_IN_NAMESPACE=1 unshare -m --propagation private bash "$0" "$@"
fi

work=$(mktemp -d)
tunnel=
cleanup() { [ -n "$tunnel" ] && kill "$tunnel" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work"/{up,wk,run,fakebin}
mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/system
if ! mount -t overlay overlay -o "lowerdir=/usr/bin,upperdir=$work/up,workdir=$work/wk" /usr/bin 2>/dev/null; then
  echo "check-maintainer-scripts: skipped (no overlay mount here)"
  exit 0
fi
cp "$package_root/usr/bin/veltrak" /usr/bin/veltrak
cat >"$work/fakebin/systemctl" <<EOS
#!/bin/sh
echo "\$*" >>"$work/systemctl.calls"
EOS
chmod +x "$work/fakebin/systemctl"
export PATH="$work/fakebin:$PATH"

failures=0
fail() { echo "check-maintainer-scripts: $*"; failures=$((failures + 1)); }

# A tunnel a user started (panel or shell): the package cannot stop it, but must say so.
cd "$work/run"
printf '[T]\nremote-host = 127.0.0.1\nremote-port = 9\nlocal-host = 127.0.0.1\nlocal-port = 0\n' >p.conf
VELTRAK_CERT_STORE=$work/store /usr/bin/veltrak --config p.conf -s T --status >status.txt 2>&1 &
tunnel=$!
for _ in $(seq 100); do grep -q listening status.txt 2>/dev/null && break; sleep 0.1; done
grep -q listening status.txt || fail "the tunnel did not start: $(cat status.txt)"

notice=$(sh "$control/prerm" remove 2>&1) || fail "prerm remove failed"
grep -qx -- "--system stop veltrak@\*.service" "$work/systemctl.calls" || fail "prerm remove stops no system instance"
grep -q "process $tunnel " <<<"$notice" || fail "prerm remove does not name the running tunnel $tunnel: $notice"
: >"$work/systemctl.calls"
notice=$(sh "$control/prerm" upgrade 1.0 2>&1) || fail "prerm upgrade failed"
[ ! -s "$work/systemctl.calls" ] || fail "prerm upgrade touched the system instances: $(cat "$work/systemctl.calls")"
grep -q "process $tunnel " <<<"$notice" || fail "prerm upgrade does not name the running tunnel: $notice"
kill "$tunnel"; wait "$tunnel" 2>/dev/null || true; tunnel=

notice=$(sh "$control/prerm" remove 2>&1)
[ -z "$notice" ] || fail "prerm remove without user tunnels says: $notice"
: >"$work/systemctl.calls"
# configure with the old version: an upgrade or a reinstall.
grep -q 'try-restart' "$control/postinst" || fail "postinst restarts nothing"
sed -e 's/systemd-sysusers veltrak.conf/true/' -e 's/systemd-tmpfiles --create veltrak.conf/true/' \
  "$control/postinst" >"$work/postinst"
sh "$work/postinst" configure 1.0 || fail "postinst configure failed"
grep -qx -- "--system try-restart veltrak@\*.service" "$work/systemctl.calls" ||
  fail "postinst after an upgrade restarts no system instance: $(cat "$work/systemctl.calls")"
: >"$work/systemctl.calls"
sh "$work/postinst" configure || fail "postinst configure (first install) failed"
if grep -q restart "$work/systemctl.calls"; then fail "a first install restarts instances"; fi

[ $failures -eq 0 ] && echo "check-maintainer-scripts: pass"
exit $((failures > 0))
