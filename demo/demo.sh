#!/usr/bin/env bash
# Shows veltrak reading the sample profile and reporting its settings.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root/demo"
mkdir -p logs
"$root/build/tunnel/veltrak" --config veltrak.conf -s Demo
