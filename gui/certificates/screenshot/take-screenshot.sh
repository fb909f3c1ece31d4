#!/usr/bin/env bash
# Retakes docs/screenshots/certificate-picker.png under Xvfb with Qt's X platform (xcb).
# Usage: gui/certificates/screenshot/take-screenshot.sh [build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$root/build}
cmake --build "$build" --target veltrak_certificatepicker_screenshot
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" \
  "$build/gui/certificates/screenshot/veltrak_certificatepicker_screenshot" "$root/docs/screenshots/certificate-picker.png"
