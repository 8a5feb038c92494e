#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# What libquorvixx exports is what its installed header offers an embedder, and an embedder can use
# all of it:
#  - every exported symbol is a public or protected member (or signal) of QuorvixX, IQuorvixX or
#    QuorvixXError as the installed headers declare them, what Q_OBJECT and the virtual tables and
#    type information need of those classes, or fromPacked(); no private helper, no engine type;
#    and every such member of QuorvixX is exported;
#  - the list is debian/libquorvixx0.symbols exactly (when dpkg-gensymbols is here), so a change
#    is found here, in seconds, rather than by the package build;
#  - the headers, installed as `cmake --install` lays them out and found through the installed
#    pkg-config file, compile on their own with -Wall -Wextra -Werror -pedantic, and a program
#    calling the members with plain values (DriverName(0)) links against the library, which
#    fails for anything an inline function of the headers reaches that is not exported.
#
#   exports_check.sh LIBRARY BUILD_DIR SOURCE_DIR CXX
set -euo pipefail

library="$1" build="$2" source_dir="$3" cxx="$4"
fail() { echo "FAIL: $*" >&2; exit 1; }

work="$(mktemp -d /tmp/quorvix-exports-check.XXXXXX)"
trap 'rm -rf "$work"' EXIT

# --- the exported symbols, demangled --------------------------------------------------------------
nm -D --defined-only "$library" | awk '{ print $NF }' | sed 's/@@\?QUORVIXX_0$//' | sort -u > "$work/mangled"
c++filt < "$work/mangled" > "$work/exported"
[ -s "$work/exported" ] || fail "$library exports nothing"
echo "$(wc -l < "$work/exported") symbols exported"

# --- the members the installed headers make public, by class ---------------------------------------
# The name a line of a class's public, signals or protected section declares: the first one
# followed by "(" (not what an inline body calls). Comments dropped.
public_members() { # FILE CLASS
  awk -v class="$2" '
    { sub(/\/\/.*/, "") }
    !inside && $0 ~ "^(class|struct) " class "( |$)" { inside = 1; access = ($1 == "struct") ? "public" : "private"; next }
    !inside { next }
    /^};/ { exit }
    /^ *(public|protected|signals|Q_SIGNALS) *:/ { access = "public"; next }
    /^ *private *:/ { access = "private"; next }
    access == "public" && match($0, /~?[A-Za-z_][A-Za-z0-9_]*[ ]*\(/) {
      name = substr($0, RSTART, RLENGTH); sub(/[ ]*\($/, "", name)
      print name
    }' "$1" | sort -u
}
header="$source_dir/src/quorvixx/QuorvixX.h"
interface="$source_dir/src/control/IQuorvixX.h"
{
  for row in "$header QuorvixX" "$interface IQuorvixX" "$interface QuorvixXError"; do
    read -r file class <<< "$row"
    # Constructors and the destructor are public when the compiler declares them, too.
    { public_members "$file" "$class"; echo "$class"; echo "~$class"; } | sed "s/^/quorvix::$class::/"
  done
  # Q_OBJECT's members that code outside the library reaches (qt_static_metacall is not one).
  printf 'quorvix::QuorvixX::%s\n' staticMetaObject metaObject qt_metacast qt_metacall
  echo quorvix::fromPacked
} | sort -u > "$work/allowed"
grep -qx 'quorvix::QuorvixX::DriverName' "$work/allowed" || fail "no public members read from $header"
grep -qx 'quorvix::QuorvixX::setShown' "$work/allowed" && fail "private members read as public from $header"

# --- each exported symbol against them --------------------------------------------------------------
bad=""
while IFS= read -r symbol; do
  name="$symbol"
  case "$name" in
    QUORVIXX_0) continue ;; # the version node itself
    "vtable for quorvix::"* | "typeinfo for quorvix::"* | "typeinfo name for quorvix::"*)
      class="${name##* for }"
      [[ "$class" =~ ^quorvix::(QuorvixX|IQuorvixX|QuorvixXError)$ ]] || bad+="$symbol"$'\n'
      continue ;;
    "non-virtual thunk to "*) name="${name#non-virtual thunk to }" ;;
  esac
  # The qualified name before the parameter list (data members have none).
  qualified="${name%%(*}"
  if [[ "$symbol" == *engine::* || "$symbol" == *::Private* ]] || ! grep -qxF -- "$qualified" "$work/allowed"; then
    bad+="$symbol"$'\n'
  fi
done < "$work/exported"
[ -z "$bad" ] || { printf 'exported but not the installed interface:\n%s' "$bad" >&2; fail "libquorvixx exports more than its interface"; }
echo "every exported symbol is a member of the installed interface"
# And the other way: each member QuorvixX.h declares is exported (the version script names them
# one by one; a member added to the header and not to it would be missing).
missing=""
while IFS= read -r name; do
  grep -qF -- "quorvix::QuorvixX::$name(" "$work/exported" || missing+="quorvix::QuorvixX::$name"$'\n'
done < <(public_members "$header" QuorvixX)
[ -z "$missing" ] || { printf 'declared but not exported:\n%s' "$missing" >&2; fail "libquorvixx lacks members its header declares (cmake/quorvixx.map)"; }
echo "every member the header declares is exported"

# --- the same list as debian/libquorvixx0.symbols -----------------------------------------------------
symbols_file="$source_dir/debian/libquorvixx0.symbols"
if command -v dpkg-gensymbols > /dev/null && [ -f "$symbols_file" ]; then
  awk '/^ / { sub(/@QUORVIXX_0$/, "", $1); print $1 }' "$symbols_file" | sort -u > "$work/listed"
  if ! diff -u "$work/listed" "$work/mangled" > "$work/symbols.diff"; then
    c++filt < "$work/symbols.diff" >&2
    fail "the library's exports differ from debian/libquorvixx0.symbols (-: listed only, +: exported only; scripts/update-symbols.sh)"
  fi
  echo "the same $(wc -l < "$work/listed") symbols as debian/libquorvixx0.symbols"
else
  echo "(no dpkg-gensymbols: debian/libquorvixx0.symbols not compared)"
fi

# --- an embedder, against the installed headers and pkg-config file -----------------------------------
cmake --install "$build" --component dev --prefix "$work/prefix" > "$work/install.log" 2>&1 \
  || { cat "$work/install.log"; fail "cmake --install --component dev failed"; }
pc_dir="$(dirname "$(find "$work/prefix" -name quorvixx.pc | head -1)")"
[ -f "$pc_dir/quorvixx.pc" ] || fail "no quorvixx.pc installed"
cat > "$work/embedder.cpp" <<'EOF'
#include "quorvixx/QuorvixX.h"

#include <QApplication>
#include <QToolButton>

// Every kind of member, called as an embedder writes it: references given plain values.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    quorvix::QuorvixX control;
    quorvix::IQuorvixX &interface = control;
    QObject::connect(&control, &quorvix::QuorvixX::statusChanged, &app, [](const QString &) {});
    int result = 0;
    try {
        control.setBackColor(0x336699);
        control.setShowFormatButton(false);
        control.setScaling(quorvix::QuorvixX::Scaling::Stretch);
        result += control.DriverName(0).size() + interface.DriverVersion(0).size();
        result += control.CaptureFrame(100, 1) ? 1 : 0;
        result += control.setProperty("DisplayMode", 2) ? 1 : 0;
    } catch (const quorvix::QuorvixXError &error) {
        result += int(error.message().size());
    }
    result += qobject_cast<quorvix::QuorvixX *>(&control) ? 1 : 0;
    result += quorvix::fromPacked(control.BackColor()).red();
    result += control.toolbarButton(quorvix::QuorvixX::Format)->isVisible() ? 1 : 0;
    result += int(control.LastError().size() + control.compression().quality);
    quorvix::QuorvixX::startWriteRecovery(nullptr);
    return quorvix::QuorvixX::waitForFilesAtExit(0) ? result : 0;
}
EOF
read -r -a cflags <<< "$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags quorvixx)"
read -r -a qt_libs <<< "$(PKG_CONFIG_PATH="$pc_dir" pkg-config --libs Qt6Widgets)"
"$cxx" -std=c++20 -fPIC -Wall -Wextra -Werror -pedantic "${cflags[@]}" -c "$work/embedder.cpp" \
  -o "$work/embedder.o" || fail "the installed headers do not compile cleanly for an embedder"
! grep -rlE 'engine/|engine::' "$work/prefix/include" || fail "an installed header names the engine"
"$cxx" "$work/embedder.o" -o "$work/embedder" "$library" "${qt_libs[@]}" -Wl,--no-undefined \
  > "$work/link.log" 2>&1 || { cat "$work/link.log"; fail "an embedder does not link: it needs a symbol the library keeps"; }
echo "an embedder compiles against the installed headers and links"
echo "exports check passed"
