#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the Debian packages from debian/ with dpkg-buildpackage, in a copy of the sources it needs
# under BUILD_DIR/deb (so the tree itself gets no obj-* folder and ../ gets no files), and puts the
# .deb files with the .changes and .buildinfo in BUILD_DIR/packages.
#
#   scripts/build-deb.sh [--if-changed] [BUILD_DIR]         (default: build)
#
# --if-changed keeps the packages already in BUILD_DIR/packages when they were built by this
# script from the same sources with the same options (tests/packaging/package_check.sh, after a
# make deb).
#
# DEB_BUILD_OPTIONS is passed on; nocheck is added (make test runs the tests) unless
# QUORVIX_DEB_CHECK=1. ccache is used when it is installed.
set -euo pipefail

source_dir="$(cd "$(dirname "$0")/.." && pwd)"
if_changed=0
[ "${1:-}" = "--if-changed" ] && { if_changed=1; shift; }
mkdir -p "${1:-$source_dir/build}"
build="$(cd "${1:-$source_dir/build}" && pwd)"
cd "$source_dir"
version="$(dpkg-parsechangelog -S Version)"
source_package="$(dpkg-parsechangelog -S Source)"
stage="$build/deb"
tree="$stage/$source_package-${version%-*}"

options="${DEB_BUILD_OPTIONS:-}"
[ "${QUORVIX_DEB_CHECK:-0}" = 1 ] || options="nocheck $options"
[[ "$options" == *parallel=* ]] || options="$options parallel=$(nproc)"
options="$(tr ' ' '\n' <<< "$options" | sed '/^$/d' | sort -u | paste -sd ' ')"
# What the package build reads, and no more: the tests and benchmarks only when they are built.
# Build folders (with a CMakeCache.txt) inside them stay behind.
parts=(CMakeLists.txt COPYING cmake debian man packaging src)
[[ " $options " == *" nocheck "* ]] || parts+=(tests bench)
source_tar() {
  tar -C "$source_dir" --sort=name --exclude-vcs --exclude-tag-all=CMakeCache.txt -cf - "${parts[@]}"
}
stamp="$( { source_tar; echo "$options ${DPKG_GENSYMBOLS_CHECK_LEVEL:-}"; } | sha1sum | cut -d' ' -f1)"
if [ "$if_changed" -eq 1 ] && [ "$(cat "$build/packages/.sources" 2>/dev/null)" = "$stamp" ]; then
  echo "The packages in $build/packages are of these sources; kept."
  exit 0
fi

rm -rf "$stage" "$build/packages"
mkdir -p "$tree" "$build/packages"
source_tar | tar -C "$tree" -xf -
if [ -d /usr/lib/ccache ]; then
  # The copy is always at the same path, so a rebuild is mostly cache hits.
  export PATH="/usr/lib/ccache:$PATH" CCACHE_BASEDIR="$stage"
fi
(cd "$tree" && DEB_BUILD_OPTIONS="$options" dpkg-buildpackage -b -uc -us)

find "$stage" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.ddeb' -o -name '*.changes' -o -name '*.buildinfo' \) \
  -exec mv -t "$build/packages" {} +
echo "$stamp" > "$build/packages/.sources"
echo "Packages in $build/packages:"
ls -1 "$build/packages"
