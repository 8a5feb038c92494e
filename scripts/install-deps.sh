#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the Debian packages the build, the program and the tests need, only those missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev qt6-tools-dev libqt6opengl6-dev
  qt6-charts-dev qt6-svg-dev
  libavformat-dev libavcodec-dev libavdevice-dev libfreetype-dev libswscale-dev libswresample-dev libavutil-dev
  libjpeg62-turbo-dev libturbojpeg0-dev libv4l-dev libyuv-dev
  fonts-liberation2 fonts-dejavu-core
  ffmpeg imagemagick xvfb xauth xclip x11-utils xdotool time procps
  dpkg-dev file desktop-file-utils appstream
  debhelper lintian mmdebstrap man-db
  gstreamer1.0-tools gstreamer1.0-plugins-good e2fsprogs
  pipewire pipewire-bin pipewire-v4l2 wireplumber libspa-0.2-modules dbus
  libpipewire-0.3-dev libspa-0.2-dev
  gstreamer1.0-pipewire gstreamer1.0-plugins-base
  python3-jsonschema
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "Not root: run 'sudo $0' or install them yourself: apt-get install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
