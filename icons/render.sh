#!/usr/bin/env bash
# Renders the program icon from icon.svg into the PNG sizes the window, the packaging and the
# page use. Needs rsvg-convert (Debian: librsvg2-bin).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
svg="$here/icon.svg"

render() { # size, output
  rsvg-convert --width "$1" --height "$1" --format png --output "$2" "$svg"
}

render 32 "$here/32x32.png"
render 128 "$here/128x128.png"
render 256 "$here/128x128@2x.png"
render 256 "$here/256x256.png"
render 512 "$here/icon.png"
render 1024 "$here/../frontend/public/icon.png"
