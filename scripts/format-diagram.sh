#!/bin/sh
# Renders a text diagram to a picture: docs/format-diagram.txt, the picture of
# docs/format.md, to docs/format.png unless told another pair.
#   scripts/format-diagram.sh [TEXT PNG]
set -eu
cd "$(dirname "$0")/.."
text="${1:-docs/format-diagram.txt}"
picture="${2:-docs/format.png}"
lines=$(mktemp -d)
trap 'rm -rf "$lines"' EXIT
# One label per line, stacked: ImageMagick's usual policy refuses label:@file, and a
# label of many lines trips its size limit.
n=0
while IFS= read -r line; do
  n=$((n + 1))
  out="$lines/$(printf %03d "$n").png"
  if [ -z "$line" ]; then
    convert -size 8x17 xc:white "$out"
  else
    # No-break spaces, which a label keeps where it would drop leading spaces.
    text=$(printf '%s' "$line" | sed -e 's/ /\xc2\xa0/g' -e 's/\\/\\\\/g')
    convert -background white -fill black -font DejaVu-Sans-Mono -pointsize 14 label:"$text" "$out"
  fi
done < "$text"
convert -background white "$lines"/*.png -gravity west -append -bordercolor white -border 16 "$picture"
