#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the Debian packages from debian/ with dpkg-buildpackage, in a copy of the sources it needs
# under BUILD_DIR/deb (so the tree itself gets no obj-* folder and ../ gets no files), and puts the
# .deb files with the .changes and .buildinfo in BUILD_DIR/packages.
#
#   scripts/build-deb.sh [--prebuilt] [BUILD_DIR]         (default: build)
#
# --prebuilt packages BUILD_DIR itself, a build folder configured as the Makefile does and built,
# instead of compiling everything again (debian/rules, QUORVIX_PREBUILT_DIR): what make test ran is
# what gets packaged (tests/packaging/package_check.sh). Its packages go to BUILD_DIR/packages-prebuilt
# (staged in BUILD_DIR/deb-prebuilt), so they never stand in for a release build's.
#
# DEB_BUILD_OPTIONS is passed on; nocheck is added (make test runs the tests) unless
# QUORVIX_DEB_CHECK=1. ccache is used when it is installed.
set -euo pipefail

source_dir="$(cd "$(dirname "$0")/.." && pwd)"
prebuilt=0
[ "${1:-}" = "--prebuilt" ] && { prebuilt=1; shift; }
mkdir -p "${1:-$source_dir/build}"
build="$(cd "${1:-$source_dir/build}" && pwd)"
cd "$source_dir"
version="$(dpkg-parsechangelog -S Version)"
source_package="$(dpkg-parsechangelog -S Source)"
stage="$build/deb"
packages="$build/packages"
if [ "$prebuilt" -eq 1 ]; then
  [ -f "$build/CMakeCache.txt" ] || { echo "$build is not a configured build folder" >&2; exit 1; }
  stage="$build/deb-prebuilt"
  packages="$build/packages-prebuilt"
  # Brings what is packaged up to date with the sources; after make test's build nothing is compiled.
  cmake --build "$build" --target quorvix-test-gui quorvix-capture quorvixx_shared quorvixx_designer \
    quorvix_packaging_docs
  export QUORVIX_PREBUILT_DIR="$build"
fi
tree="$stage/$source_package-${version%-*}"

options="${DEB_BUILD_OPTIONS:-}"
[ "${QUORVIX_DEB_CHECK:-0}" = 1 ] || options="nocheck $options"
[[ "$options" == *parallel=* ]] || options="$options parallel=$(nproc)"
options="$(tr ' ' '\n' <<< "$options" | sed '/^$/d' | sort -u | paste -sd ' ')"
# What the package build reads, and no more: the tests and benchmarks only when they are built,
# with the example form the Designer plugin's test loads. Build folders (with a CMakeCache.txt)
# inside them stay behind.
parts=(CMakeLists.txt COPYING cmake debian man packaging src)
[[ " $options " == *" nocheck "* ]] || parts+=(tests bench examples)

rm -rf "$stage" "$packages"
mkdir -p "$tree" "$packages"
tar -C "$source_dir" --exclude-vcs --exclude-tag-all=CMakeCache.txt -cf - "${parts[@]}" | tar -C "$tree" -xf -
if [ -d /usr/lib/ccache ]; then
  # The copy is always at the same path, so a rebuild is mostly cache hits.
  export PATH="/usr/lib/ccache:$PATH" CCACHE_BASEDIR="$stage"
fi
(cd "$tree" && DEB_BUILD_OPTIONS="$options" dpkg-buildpackage -b -uc -us)

find "$stage" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.ddeb' -o -name '*.changes' -o -name '*.buildinfo' \) \
  -exec mv -t "$packages" {} +
echo "Packages in $packages:"
ls -1 "$packages"
