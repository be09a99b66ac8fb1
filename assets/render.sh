#!/usr/bin/env bash
# Renders the program's images from the two drawings beside this script.
# Needs ImageMagick (apt-get install imagemagick librsvg2-bin for its SVG reader).
# The outputs are committed; run this again after changing a drawing.
set -euo pipefail
cd "$(dirname "$0")"
# Indexed colour: the logos have few colours, and a palette PNG decodes about
# three times faster, which shows in the time the main window takes to appear.
convert -background none -density 96 logo.svg -resize 256x256 -colors 255 PNG8:logo.png
convert -background none -density 96 logo_dark.svg -resize 256x256 -colors 255 PNG8:logo_dark.png
# The Windows icon with its usual sizes, each scaled smoothly from the drawing.
convert -background none -density 96 logo.svg \
  -define icon:auto-resize=256,128,64,48,32,24,16 icon.ico
