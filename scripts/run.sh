#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the tunnel on the sample profile.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec bash demo/demo.sh
