#!/usr/bin/env bash
# Renders each manual page as man does for a reader, with groff's warnings on; any warning fails.
# Usage: check-manpages.sh PAGE...
set -euo pipefail
status=0
for page in "$@"; do
  out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || { echo "$page: man failed"; status=1; }
  if [ -n "$out" ]; then echo "$page:"; echo "$out"; status=1; fi
done
exit $status
