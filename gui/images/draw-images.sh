#!/usr/bin/env bash
# Redraws the control panel's resource images and the Windows icon from plain drawing commands.
# Needs ImageMagick (convert) and python3. Run from anywhere: ./draw-images.sh
set -euo pipefail
cd "$(dirname "$0")"

GREEN='#2f9e44' GREEN_EDGE='#1f6e2f'

# Play triangle pointing right.
convert -size 512x512 xc:none -fill "$GREEN" -stroke "$GREEN_EDGE" -strokewidth 14 \
  -draw "polygon 132,76 448,256 132,436" -strip PNG32:start.png

# Circular arrow turning clockwise: an open band with an arrowhead at its end.
# ImageMagick angles grow clockwise from three o'clock; the arrowhead points along the clockwise tangent.
read -r arc head < <(awk 'BEGIN {
  pi = atan2(0, -1); cx = 128; cy = 128; r = 80; w = 40; len = 62;
  a0 = -10 * pi / 180; a = 215 * pi / 180;
  ux = cos(a); uy = sin(a); tx = -sin(a); ty = cos(a);
  # the band of the arc as one filled outline: outer edge forwards, inner edge backwards
  for (i = 0; i <= 60; i++) { t = a0 + (a - a0) * i / 60; printf "%s%.1f,%.1f", (i ? "_" : ""), cx + (r + 14) * cos(t), cy + (r + 14) * sin(t) }
  for (i = 60; i >= 0; i--) { t = a0 + (a - a0) * i / 60; printf "_%.1f,%.1f", cx + (r - 14) * cos(t), cy + (r - 14) * sin(t) }
  printf " ";
  printf "%.1f,%.1f_%.1f,%.1f_%.1f,%.1f\n",
    cx + (r + w) * ux, cy + (r + w) * uy,
    cx + (r - w) * ux, cy + (r - w) * uy,
    cx + r * ux + len * tx, cy + r * uy + len * ty }')
convert -size 256x256 xc:none -fill "$GREEN" \
  -draw "polygon ${arc//_/ }" -draw "polygon ${head//_/ }" -strip PNG32:restart.png

# Dark red rounded square.
convert -size 256x256 xc:none -fill '#8b1e1e' -stroke '#5e1010' -strokewidth 6 \
  -draw "roundrectangle 36,36 220,220 30,30" -strip PNG32:stop.png

# Orange warning triangle with an exclamation mark.
convert -size 256x256 xc:none -fill '#f59f00' -stroke '#c77700' -strokewidth 10 \
  -draw "polygon 128,22 240,226 16,226" -stroke none -fill '#2b2b2b' \
  -draw "roundrectangle 115,84 141,168 10,10" -draw "circle 128,196 128,182" -strip PNG32:error.png

# Logo: a yellow circle with an orange trail on a blue rounded square.
convert -size 512x512 xc:none -fill '#1c5fb8' -draw "roundrectangle 8,8 503,503 96,96" \
  -fill '#ff8c1a' -draw "polygon 70,450 258,150 410,300" \
  -fill '#ffd43b' -stroke '#f0a500' -strokewidth 8 -draw "circle 330,210 330,110" -strip PNG32:veltrak.png
convert veltrak.png -resize 64x64 -strip PNG32:veltrak64.png

# Windows icon group: 32-bit images at every size the program lists, stored as PNG entries.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sizes="16 24 32 48 64 96 128 192 256 512"
for s in $sizes; do convert veltrak.png -resize "${s}x${s}" -strip "PNG32:$tmp/$s.png"; done
python3 - "$tmp" $sizes > ../packaging/windows/veltrak-gui.ico <<'PY'
import struct, sys
folder, sizes = sys.argv[1], [int(s) for s in sys.argv[2:]]
images = [open(f"{folder}/{s}.png", "rb").read() for s in sizes]
out = sys.stdout.buffer
out.write(struct.pack("<HHH", 0, 1, len(images)))
offset = 6 + 16 * len(images)
for s, data in zip(sizes, images):
    side = s if s < 256 else 0  # 0 stands for 256 and larger; the PNG header carries the real size
    out.write(struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset))
    offset += len(data)
for data in images:
    out.write(data)
PY
