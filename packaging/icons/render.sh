#!/usr/bin/env bash
# Renders the PNG icons checked in next to this script from the SVG (needs rsvg-convert, Debian:
# librsvg2-bin). Run it after changing the SVG; the build installs the PNGs as they are.
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" org.quorvix.TestGui.svg -o "org.quorvix.TestGui-$size.png"
done
