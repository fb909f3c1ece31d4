#!/usr/bin/env bash
# Retakes the control panel's screenshots under Xvfb with Qt's X platform (xcb), with a window
# manager (openbox) so that the windows wear their title bars.
# Usage: gui/screenshots/take-screenshots.sh [build folder] [output folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
out=${2:-$root/docs/screenshots}
cmake --build "$build" --target veltrak veltrak_gui_screenshots
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24" \
  bash -c 'openbox & wm=$!; sleep 1; "$0" "$1" "$2"; status=$?; kill $wm; exit $status' \
  "$build/gui/screenshots/veltrak_gui_screenshots" "$build/tunnel/veltrak" "$out"
