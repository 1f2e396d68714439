#!/bin/sh
# Renders every raster of the product's artwork from the vector sources beside this script:
# the page icons and logos (assets/public) and the desktop/packaging icons
# (packaging/linux/icons). Needs rsvg-convert (librsvg2-bin), ImageMagick's convert,
# png2icns (icnsutils), python3 and the DejaVu fonts for the wordmark. Run it after editing a source.
set -eu

ART=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$ART/../.." && pwd)
PUBLIC="$ROOT/assets/public"
ICONS="$ROOT/packaging/linux/icons"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

for tool in rsvg-convert convert png2icns; do
  command -v "$tool" >/dev/null || { echo "generate.sh: $tool is missing" >&2; exit 1; }
done

mark() { rsvg-convert -w "$1" -h "$1" "$ART/mark.svg" -o "$2"; }
# PNGs without time stamps or other chunks that would change on every run.
strip() { convert "$1" -strip -define png:exclude-chunks=date,time "PNG32:$2"; }

# Page icons.
tr -s ' \n' ' ' <"$ART/mark.svg" | sed 's/> </></g; s/ *<title>[^<]*<\/title>//; s/ width="512" height="512"//' >"$PUBLIC/favicon.svg"
for size in 16 32 48 64 128 256 512; do
  mark "$size" "$TMP/raw-$size.png"
  strip "$TMP/raw-$size.png" "$TMP/mark-$size.png"
done
cp "$TMP/mark-64.png" "$PUBLIC/favicon.png"
cp "$TMP/mark-512.png" "$PUBLIC/logo.png"
convert "$TMP/mark-16.png" "$TMP/mark-32.png" "$TMP/mark-48.png" "$TMP/mark-64.png" "$PUBLIC/favicon.ico"

# Wide logos for light and dark backgrounds.
wide() {
  sed "s/@BACKGROUND@/$1/; s/@INK@/$2/; s/@MUTED@/$3/" "$ART/logo-full.svg" >"$TMP/wide.svg"
  rsvg-convert -w 1200 -h 800 "$TMP/wide.svg" -o "$TMP/wide.png"
  strip "$TMP/wide.png" "$4"
}
wide '#FFFFFF' '#0F172A' '#64748B' "$PUBLIC/logo-full.png"
wide '#020617' '#FFFFFF' '#94A3B8' "$PUBLIC/logo-full-dark.png"

# Desktop and packaging icons; the raw 32 x 32 RGBA pixels are the window and tray icon.
for size in 32 128 256; do cp "$TMP/mark-$size.png" "$ICONS/${size}x${size}.png"; done
convert "$TMP/mark-32.png" -depth 8 "rgba:$ICONS/32x32.rgba"
# The 256 x 256 image goes in as PNG, as Windows expects it; ImageMagick's own choice of
# format for it changed between Debian security updates, so it is added here.
convert "$TMP/mark-16.png" "$TMP/mark-32.png" "$TMP/mark-48.png" "$TMP/mark-64.png" \
  "$TMP/mark-128.png" "$TMP/small.ico"
python3 - "$TMP/small.ico" "$TMP/mark-256.png" "$ICONS/icon.ico" <<'PY'
import struct, sys
small, png, out = (open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read(), sys.argv[3])
count = struct.unpack_from("<H", small, 4)[0]
entries = [list(struct.unpack_from("<BBBBHHII", small, 6 + 16 * i)) for i in range(count)]
shift = 16  # one more directory entry moves every image along
for entry in entries:
    entry[7] += shift
end = len(small) + shift
entries.append([0, 0, 0, 0, 1, 32, len(png), end])
with open(out, "wb") as f:
    f.write(struct.pack("<HHH", 0, 1, count + 1))
    for entry in entries:
        f.write(struct.pack("<BBBBHHII", *entry))
    f.write(small[6 + 16 * count:])
    f.write(png)
PY
png2icns "$ICONS/icon.icns" "$TMP/mark-16.png" "$TMP/mark-32.png" "$TMP/mark-48.png" \
  "$TMP/mark-128.png" "$TMP/mark-256.png" "$TMP/mark-512.png" >/dev/null
echo "artwork written to $PUBLIC and $ICONS"
