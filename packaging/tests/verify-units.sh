#!/usr/bin/env bash
# systemd-analyze verify on both templates, instantiated, with the tunnel taken from the build.
# Any remark of systemd (an unknown key, a bad value, a missing program) fails the check.
# Usage: verify-units.sh SOURCE_DIR VELTRAK_PROGRAM
set -euo pipefail
src=$1 program=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/system" "$work/user" "$work/runtime"
chmod 700 "$work/runtime"

status=0
for kind in system user; do
  sed "s#/usr/bin/veltrak #$program #" "$src/packaging/systemd/$kind/veltrak@.service" >"$work/$kind/veltrak@.service"
  grep -q "$program" "$work/$kind/veltrak@.service"
  ln -s veltrak@.service "$work/$kind/veltrak@Bank\\x202.service"
  mode=()
  if [ "$kind" = user ]; then mode=(--user); fi
  if ! XDG_RUNTIME_DIR="$work/runtime" systemd-analyze "${mode[@]}" verify --man=no \
      "$work/$kind/veltrak@Bank\\x202.service" >"$work/out" 2>&1 || [ -s "$work/out" ]; then
    echo "$kind template:"; cat "$work/out"; status=1
  fi
done
exit $status
