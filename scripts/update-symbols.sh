#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Rewrites debian/libquorvixx0.symbols from what libquorvixx exports as the Debian package builds
# it. Symbols already in the file keep the version that first had them; new ones get this
# version. Prints what changed. A symbol that is gone breaks programs built against an earlier
# version: once a version is released, that needs a new SONAME (README, "Interface version").
#
#   scripts/update-symbols.sh [--from-packages] [BUILD_DIR]     (default: build; make symbols)
#
# --from-packages takes the library from the packages already in BUILD_DIR/packages instead of
# building them again (after `DPKG_GENSYMBOLS_CHECK_LEVEL=0 make deb`).
set -euo pipefail

source_dir="$(cd "$(dirname "$0")/.." && pwd)"
rebuild=1
[ "${1:-}" = "--from-packages" ] && { rebuild=0; shift; }
build="$(cd "${1:-$source_dir/build}" && pwd)"
file="$source_dir/debian/libquorvixx0.symbols"
cd "$source_dir"

# The package build compares the library with the file and would stop at the difference.
if [ "$rebuild" -eq 1 ]; then
  DPKG_GENSYMBOLS_CHECK_LEVEL=0 "$source_dir/scripts/build-deb.sh" "$build" > "$build/update-symbols.log" 2>&1 \
    || { tail -40 "$build/update-symbols.log"; echo "the package build failed (log: $build/update-symbols.log)" >&2; exit 1; }
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$(ls "$build"/packages/libquorvixx0_*.deb)" "$work/pkg"
library="$(find "$work/pkg" -type f -name 'libquorvixx.so.*')"
version="$(dpkg-parsechangelog -S Version)"
reference=()
[ -f "$file" ] && reference=(-I"$file")
# With the package's own version, as the package build runs it: a symbol gone since the file was
# written is marked #MISSING only when the version is later than the symbol's.
dpkg-gensymbols -q -c0 -plibquorvixx0 -v"$version" -P"$work/pkg" -e"$library" "${reference[@]}" \
  -O"$work/generated"

{
  head -n 1 "$work/generated"
  echo "* Build-Depends-Package: libquorvixx-dev"
  # New symbols are dated by the upstream version.
  grep -vE '^ ?#MISSING|^\* Build-Depends-Package' "$work/generated" | tail -n +2 | sed "s/ $version\$/ ${version%-*}/"
} > "$work/symbols"

if [ -f "$file" ] && cmp -s "$file" "$work/symbols"; then
  echo "debian/libquorvixx0.symbols is up to date ($(grep -c '^ ' "$file") symbols)"
  exit 0
fi
gone=""
if [ -f "$file" ]; then
  diff -u "$file" "$work/symbols" | sed -n '3,$p' | grep -E '^[-+]' || true
  gone="$(comm -23 <(awk '/^ /{ print $1 }' "$file" | sort) <(awk '/^ /{ print $1 }' "$work/symbols" | sort))"
fi
if [ -n "$gone" ]; then
  echo "Gone from the library (a released version with these needs a new SONAME):" >&2
  echo "$gone" >&2
fi
cp "$work/symbols" "$file"
echo "wrote debian/libquorvixx0.symbols ($(grep -c '^ ' "$file") symbols)"
