#!/usr/bin/env bash
# Renders the control panel's icon into the hicolor theme sizes from gui/images (needs ImageMagick).
# The results are committed, so building and packaging need no image tools; rerun after the
# images change.
set -euo pipefail
cd "$(dirname "$0")"
src=../../gui/images
for size in 16 22 24 32 48 64 128 256 512; do
  mkdir -p "hicolor/${size}x${size}/apps"
  out="hicolor/${size}x${size}/apps/veltrak-gui.png"
  case $size in
    64)  cp "$src/veltrak64.png" "$out" ;;
    512) cp "$src/veltrak.png" "$out" ;;
    *)   convert "$src/veltrak.png" -filter Lanczos -resize "${size}x${size}" -strip PNG32:"$out" ;;
  esac
done
