#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Puts an SPDX licence line at the top of every source, script and build file of the tree that has
# none (after a script's #! line, or an XML file's <?xml ...?> declaration, which must come first),
# in the comment form of its language. Running it again changes nothing.
#
#   scripts/add-spdx.sh            adds the lines
#   scripts/add-spdx.sh --check    lists the files without one; exits 1 if there are any
set -euo pipefail

cd "$(dirname "$0")/.."
licence="LGPL-2.1-or-later"
check=0
[ "${1:-}" = "--check" ] && check=1

comment_for() {
  case "$1" in
    *.cpp|*.h|*.h.in) echo "// SPDX-License-Identifier: $licence" ;;
    *.sh|*/CMakeLists.txt|CMakeLists.txt|*.cmake|*.cmake.in|*.pc.in) echo "# SPDX-License-Identifier: $licence" ;;
    # Qt Designer forms; uic and QUiLoader skip comments (Designer drops it when it saves the form).
    *.ui) echo "<!-- SPDX-License-Identifier: $licence -->" ;;
    *) return 1 ;;
  esac
}

missing=0
while IFS= read -r -d '' file; do
  # Already marked (in its first lines, where this script puts it): leave it.
  head -n 5 "$file" | grep -q 'SPDX-License-Identifier:' && continue
  line="$(comment_for "$file")" || { echo "no comment form known for $file" >&2; exit 2; }
  missing=$((missing + 1))
  if [ "$check" -eq 1 ]; then
    echo "$file"
    continue
  fi
  tmp="$(mktemp "$file.spdx.XXXXXX")"
  if head -n 1 "$file" | grep -qE '^(#!|<\?xml)'; then
    { head -n 1 "$file"; echo "$line"; tail -n +2 "$file"; } > "$tmp"
  else
    { echo "$line"; cat "$file"; } > "$tmp"
  fi
  # Keep the file's mode (scripts stay executable).
  chmod --reference="$file" "$tmp"
  mv "$tmp" "$file"
done < <(find src tests bench examples cmake scripts -type f \
           \( -name '*.cpp' -o -name '*.h' -o -name '*.sh' -o -name CMakeLists.txt -o -name '*.cmake' -o -name '*.in' \
              -o -name '*.ui' \) \
           -print0 | sort -z)

if [ "$check" -eq 1 ]; then
  [ "$missing" -eq 0 ] || { echo "$missing file(s) without an SPDX line" >&2; exit 1; }
else
  echo "added an SPDX line to $missing file(s)"
fi
