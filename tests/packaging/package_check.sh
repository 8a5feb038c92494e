#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the Debian packages from debian/ out of the build folder the tests ran in (scripts/build-deb.sh
# --prebuilt: nothing is compiled again; make deb builds them from nothing), checks them with
# lintian and by their file lists, installs them on this machine and checks them as a user would:
# the installed tool records a movie, the installed GUI starts from its desktop entry, an outside
# project builds against libquorvixx-dev with CMake and with pkg-config, so does a form made in
# Qt Designer (compiled by uic), Qt finds and loads the installed Designer plugin, the installed
# desktop entry, metainfo and manual pages validate; then removes and purges them and checks that
# nothing of theirs is left (unless they were installed before).
#
#   package_check.sh BUILD_DIR SOURCE_DIR
#
# Exits 77 (a CTest skip) with the reason when it cannot run here: not root, or no apt/dpkg.
set -euo pipefail

# --- inside the virtual X server: start one program and wait for its window ---------------------
if [ "${1:-}" = "--window" ]; then
  # --window TITLE LOG COMMAND...: runs COMMAND, waits up to 30 s for a window titled TITLE.
  title="$2" log="$3"
  shift 3
  "$@" > "$log" 2>&1 &
  pid=$!
  found=""
  for _ in $(seq 1 300); do
    found="$(xdotool search --name "^${title}\$" 2>/dev/null | head -1 || true)"
    [ -n "$found" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -n "$found" ]
  exit
fi

build="$(cd "$1" && pwd)"
source_dir="$(cd "$2" && pwd)"

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }

[ "$(id -u)" -eq 0 ] || skip "installing packages needs root (uid $(id -u))"
for tool in apt-get dpkg dpkg-deb dpkg-query; do
  command -v "$tool" > /dev/null || skip "no $tool on this machine"
done
for tool in dpkg-buildpackage lintian cmake ffprobe xvfb-run xdotool desktop-file-validate appstreamcli \
            pkg-config man readelf; do
  command -v "$tool" > /dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
[ -f "$build/CMakeCache.txt" ] || fail "$build is not a configured build folder"

# One check at a time on a machine: two would install, replace and purge the same packages under
# each other (other clones and build folders included).
exec 9> /run/lock/quorvix-package-check.lock
flock -w 900 9 || fail "another package check has held /run/lock/quorvix-package-check.lock for 15 minutes"

work="$(mktemp -d /tmp/quorvix-package-check.XXXXXX)"
installed_here=()   # packages this check installed and must remove
purge_checked=0
cleanup() {
  local status=$?
  if [ ${#installed_here[@]} -gt 0 ] && [ "$purge_checked" -eq 0 ]; then
    echo "--- removing ${installed_here[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -q -o DPkg::Lock::Timeout=300 \
      "${installed_here[@]}" > "$work/remove.log" 2>&1 || { cat "$work/remove.log"; status=1; }
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# Scratch home and no V4L2 devices: only the test pattern is listed, the user's files untouched.
mkdir -p "$work/home" "$work/nodev"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/home"
export XDG_STATE_HOME="$work/home/.local/state"
export QUORVIX_VIDEO_DEVICE_DIR="$work/nodev"
chmod 700 "$work/home"

step "packaging $build (scripts/build-deb.sh --prebuilt)"
"$source_dir/scripts/build-deb.sh" --prebuilt "$build" > "$work/build-deb.log" 2>&1 \
  || { tail -60 "$work/build-deb.log"; fail "the package build failed"; }
mapfile -t debs < <(find "$build/packages-prebuilt" -maxdepth 1 -name '*.deb' ! -name '*-dbgsym_*' | sort)
mapfile -t dbgsyms < <(find "$build/packages-prebuilt" -maxdepth 1 \( -name '*-dbgsym_*.deb' -o -name '*.ddeb' \) | sort)
[ ${#debs[@]} -eq 4 ] || fail "expected 4 packages, got: ${debs[*]:-none}"
[ ${#dbgsyms[@]} -ge 3 ] || fail "expected -dbgsym packages of the programs, the library and the plugin, got: ${dbgsyms[*]:-none}"
declare -A deb_of
packages=()
for deb in "${debs[@]}" "${dbgsyms[@]}"; do
  echo "$(basename "$deb"): $(du -k "$deb" | cut -f1) KiB"
done
for deb in "${debs[@]}"; do
  package="$(dpkg-deb -f "$deb" Package)"
  packages+=("$package")
  deb_of[$package]="$deb"
done
version="$(dpkg-deb -f "${debs[0]}" Version)"
upstream="${version%-*}"
for package in quorvix-test-gui libquorvixx0 libquorvixx-dev libquorvixx-qt6-designer; do
  [ -n "${deb_of[$package]:-}" ] || fail "no $package package"
done

step "lintian -I -E --pedantic"
lintian_out="$(lintian -I -E --pedantic "$build"/packages-prebuilt/*.changes 2>&1 || true)"
echo "${lintian_out:-(no tags)}"
! grep -q '^E: ' <<< "$lintian_out" || fail "lintian reports errors"

step "hardening of the packaged programs, library and plugin"
# What the tests ran is what is packaged, so it must carry the package build's flags: full RELRO,
# stack protector, and fortified calls in the programs (the library makes none, see its lintian
# override; the plugin makes no call that could be).
for package in quorvix-test-gui libquorvixx0 libquorvixx-qt6-designer; do
  dpkg-deb -x "${deb_of[$package]}" "$work/unpacked"
done
mapfile -t elves < <(find "$work/unpacked" -type f \( -path '*/bin/*' -o -name 'libquorvixx.so.*' -o -path '*/designer/*.so' \) | sort)
[ ${#elves[@]} -eq 4 ] || fail "expected two programs, the library and the plugin, got: ${elves[*]:-none}"
for elf in "${elves[@]}"; do
  headers="$(readelf -lWd "$elf")" symbols="$(readelf --dyn-syms -W "$elf")"
  grep -q GNU_RELRO <<< "$headers" && grep -qE '\(FLAGS\).*BIND_NOW' <<< "$headers" \
    || fail "${elf#"$work/unpacked"} is not linked with -z relro -z now"
  grep -q __stack_chk_fail <<< "$symbols" || fail "${elf#"$work/unpacked"} has no stack protector"
  [[ "$elf" == */libquorvixx.so.* || "$elf" == */designer/* ]] || grep -qE '__[a-z]+_chk@' <<< "$symbols" \
    || fail "${elf#"$work/unpacked"} calls no fortified function"
done
echo "${#elves[@]} files: relro, bind now, stack protector, fortify (programs)"

step "what each package holds (dpkg -c)"
for package in "${packages[@]}" ; do
  echo "$package:"
  dpkg-deb -c "${deb_of[$package]}" | awk '$1 !~ /^d/ { print "  " $6 ($7 == "->" ? " -> " $8 : "") }'
done
# Each row: package, "has" or "lacks", a pattern on its paths.
file_rules=(
  "quorvix-test-gui has ^\./usr/bin/quorvix-test-gui$"
  "quorvix-test-gui has ^\./usr/bin/quorvix-capture$"
  "quorvix-test-gui has ^\./usr/share/bash-completion/completions/quorvix-capture$"
  "quorvix-test-gui has ^\./usr/share/man/man1/quorvix-capture\.1\.gz$"
  "quorvix-test-gui has ^\./usr/share/metainfo/org\.quorvix\.TestGui\.metainfo\.xml$"
  "quorvix-test-gui has ^\./usr/share/doc/quorvix-test-gui/copyright$"
  "quorvix-test-gui lacks libquorvixx|/include/|/cmake/|pkgconfig"
  "libquorvixx0 has ^\./usr/lib/[^/]+/libquorvixx\.so\.0$"
  "libquorvixx0 has ^\./usr/lib/[^/]+/libquorvixx\.so\.$upstream$"
  "libquorvixx0 has ^\./usr/share/doc/libquorvixx0/copyright$"
  "libquorvixx0 lacks /bin/|/include/|libquorvixx\.so$|/cmake/|pkgconfig|/share/(applications|man|metainfo)|/plugins/"
  "libquorvixx-dev has ^\./usr/include/QuorvixX/quorvixx/QuorvixX\.h$"
  "libquorvixx-dev has ^\./usr/lib/[^/]+/libquorvixx\.so$"
  "libquorvixx-dev has ^\./usr/lib/[^/]+/cmake/QuorvixX/QuorvixXConfig\.cmake$"
  "libquorvixx-dev has ^\./usr/lib/[^/]+/pkgconfig/quorvixx\.pc$"
  "libquorvixx-dev lacks /bin/|libquorvixx\.so\.|/share/(applications|man|metainfo)|/plugins/"
  "libquorvixx-qt6-designer has ^\./usr/lib/[^/]+/qt6/plugins/designer/libquorvixxplugin\.so$"
  "libquorvixx-qt6-designer has ^\./usr/share/doc/libquorvixx-qt6-designer/copyright$"
  "libquorvixx-qt6-designer lacks /bin/|/include/|libquorvixx\.so|/cmake/|pkgconfig|/share/(applications|man|metainfo)"
)
for rule in "${file_rules[@]}"; do
  read -r package kind pattern <<< "$rule"
  paths="$(dpkg-deb -c "${deb_of[$package]}" | awk '{ print $6 }')"
  if [ "$kind" = has ]; then
    grep -qE "$pattern" <<< "$paths" || fail "$package has no file matching $pattern"
  else
    ! grep -E "$pattern" <<< "$paths" || fail "$package holds the files above (matching $pattern)"
  fi
done
dev_depends="$(dpkg-deb -f "${deb_of[libquorvixx-dev]}" Depends)"
[[ "$dev_depends" == *"libquorvixx0 (= $version)"* && "$dev_depends" == *qt6-base-dev* ]] \
  || fail "libquorvixx-dev depends on '$dev_depends', not on libquorvixx0 (= $version) and qt6-base-dev"
[[ "$dev_depends" != *quorvix-test-gui* ]] || fail "libquorvixx-dev depends on the program's package"
# The plugin describes the control of its own version: the library of exactly that version.
plugin_depends="$(dpkg-deb -f "${deb_of[libquorvixx-qt6-designer]}" Depends)"
[[ "$plugin_depends" == *"libquorvixx0 (= $version)"* ]] \
  || fail "libquorvixx-qt6-designer depends on '$plugin_depends', not on libquorvixx0 (= $version)"
# The symbols file and the ldconfig trigger come from debhelper; no script of ours calls ldconfig.
dpkg-deb -e "${deb_of[libquorvixx0]}" "$work/control-lib"
grep -q '^libquorvixx\.so\.0 libquorvixx0 ' "$work/control-lib/symbols" || fail "libquorvixx0 has no symbols file"
grep -q 'ldconfig' "$work/control-lib/triggers" || fail "libquorvixx0 has no ldconfig trigger"
! grep -ls ldconfig "$work"/control-lib/{pre,post}{inst,rm} || fail "a maintainer script calls ldconfig"

step "installing ${packages[*]} ($version)"
was_installed=()
for package in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)" = "install ok installed" ]; then
    was_installed+=("$package")
  fi
done
# Registered before installing, so a half-finished install is removed too.
for package in "${packages[@]}"; do
  [[ " ${was_installed[*]:-} " == *" $package "* ]] || installed_here+=("$package")
done
DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=300 "${debs[@]}" \
  > "$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install failed"; }
for package in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Version}' "$package")" = "$version" ] || fail "$package is not at $version"
done

installed_file() {
  dpkg -L "${packages[@]}" 2>/dev/null | grep -E "$1" | head -1
}
tool="$(installed_file '/bin/quorvix-capture$')"
desktop="$(installed_file '/share/applications/.*\.desktop$')"
metainfo="$(installed_file '/share/metainfo/.*\.metainfo\.xml$')"
[ -x "$tool" ] || fail "the package installed no quorvix-capture"
[ -f "$desktop" ] || fail "the package installed no desktop entry"
[ -f "$metainfo" ] || fail "the package installed no metainfo"

step "validating $desktop and $metainfo"
desktop-file-validate "$desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
# The library the metainfo names is the installed library's SONAME.
soname="$(readelf -d "$(installed_file '/libquorvixx\.so\.0$')" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"
grep -q "<library>$soname</library>" "$metainfo" || fail "the metainfo does not name $soname"

step "manual pages and bash completion"
for page in quorvix-capture quorvix-test-gui; do
  file="$(installed_file "/man1/$page\\.1\\.gz$")"
  warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" 2>&1 > "$work/$page.txt")"
  [ -z "$warnings" ] || { echo "$warnings"; fail "man warns on $file"; }
  # Version and date come from the build, not from the page's source.
  tail -1 "$work/$page.txt" | grep -q "Quorvix Test GUI $upstream" || fail "$file does not name version $upstream"
  ! grep -q '@[A-Z_]*@' "$work/$page.txt" || fail "$file has an unfilled @VARIABLE@"
done
grep -q '^FILES' "$work/quorvix-capture.txt" || fail "quorvix-capture(1) has no FILES section"
completion="$(installed_file '/bash-completion/completions/quorvix-capture$')"
[ -f "$completion" ] || fail "no bash completion installed"
"$source_dir/tests/packaging/completion_check.sh" "$tool" "$completion" > "$work/completion.log" 2>&1 \
  || { cat "$work/completion.log"; fail "the installed completion does not complete"; }

step "recording a 2 s movie with $tool"
[ "$("$tool" --version)" = "quorvix-capture $upstream" ] || fail "--version does not say $upstream"
QT_QPA_PLATFORM=offscreen "$tool" --movie "$work/movie.avi" --seconds 2 --quiet > "$work/tool.log" 2>&1 \
  || { cat "$work/tool.log"; fail "quorvix-capture --movie failed"; }
probe="$(ffprobe -v error -count_frames -select_streams v:0 \
  -show_entries stream=codec_name,width,height,nb_read_frames -of default=noprint_wrappers=1 "$work/movie.avi")" \
  || fail "ffprobe cannot read the movie"
echo "$probe"
frames="$(sed -n 's/^nb_read_frames=//p' <<< "$probe")"
[ "${frames:-0}" -ge 20 ] || fail "the 2 s movie has ${frames:-no} frames"

step "starting the GUI from the Exec line of $desktop"
exec_line="$(sed -n 's/^Exec=//p' "$desktop" | head -1)"
[ -n "$exec_line" ] || fail "no Exec line"
# Field codes (%f, %U, ...) stand for files the launcher would pass; there are none here.
read -r -a exec_command <<< "$(sed -E 's/ ?%[a-zA-Z]//g' <<< "$exec_line")"
xvfb-run -a -s "-screen 0 1024x768x24" env -u QT_QPA_PLATFORM PATH=/usr/bin:/bin \
  "$0" --window "Quorvix Test GUI" "$work/gui.log" "${exec_command[@]}" \
  || { cat "$work/gui.log"; fail "the GUI's window did not appear"; }

step "building examples/embed against the installed package"
pkg-config --exact-version="$upstream" quorvixx || fail "pkg-config quorvixx is not at $upstream"
# Absolute paths of the installed prefix, not ones relative to the .pc file.
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
for row in "libdir /usr/lib/$multiarch" "includedir /usr/include/QuorvixX"; do
  read -r variable expected <<< "$row"
  got="$(pkg-config --variable="$variable" quorvixx)"
  [ "$got" = "$expected" ] || fail "pkg-config quorvixx: $variable is '$got', not $expected"
done
! grep -n '\.\.' "$(installed_file '/pkgconfig/quorvixx\.pc$')" || fail "the .pc file has relative paths"
printf '#include "quorvixx/QuorvixX.h"\nint main() { quorvix::QuorvixX *c = nullptr; return c && c->DriverName(0).isEmpty(); }\n' \
  > "$work/header.cpp"
# The installed headers on their own, found through pkg-config, with no engine header, and without
# a warning.
# shellcheck disable=SC2046
c++ -std=c++20 -fPIC -fsyntax-only -Wall -Wextra -Werror -pedantic $(pkg-config --cflags quorvixx) "$work/header.cpp" \
  || fail "the installed headers do not compile on their own"
cmake -S "$source_dir/examples/embed" -B "$work/embed" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF > "$work/embed-configure.log" 2>&1 \
  || { cat "$work/embed-configure.log"; fail "the example does not configure"; }
found_at="$(sed -n 's/^QuorvixX_DIR:PATH=//p' "$work/embed/CMakeCache.txt")"
[[ "$found_at" == /usr/* ]] || fail "the example found QuorvixX at '$found_at', not in the package"
cmake --build "$work/embed" -j2 > "$work/embed-build.log" 2>&1 \
  || { cat "$work/embed-build.log"; fail "the example does not build"; }
# Read whole before matching: with pipefail, grep -q ending early would fail the pipeline.
libraries="$(ldd "$work/embed/quorvixx-embed")"
grep -qE 'libquorvixx\.so\.[0-9]+ => (/usr)?/lib/' <<< "$libraries" \
  || fail "the example does not use the installed libquorvixx"

# An interface change bumps the SONAME and the major version together, so a program asking for an
# earlier 0.x finds this one.
mkdir -p "$work/older"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(older CXX)\nfind_package(QuorvixX 0.0 REQUIRED)\n' \
  > "$work/older/CMakeLists.txt"
cmake -S "$work/older" -B "$work/older/build" > "$work/older.log" 2>&1 \
  || { cat "$work/older.log"; fail "find_package(QuorvixX 0.0) does not accept $upstream"; }

step "running the example"
xvfb-run -a -s "-screen 0 1024x768x24" env -u QT_QPA_PLATFORM "$work/embed/quorvixx-embed" --quit-after 2000 \
  > "$work/embed-run.log" 2>&1 || { cat "$work/embed-run.log"; fail "the example failed"; }
cat "$work/embed-run.log"
grep -q "previewing" "$work/embed-run.log" || fail "the example did not preview"
grep -q "showed live video" "$work/embed-run.log" || fail "the example showed no live video"

step "Qt finds the installed Designer plugin; examples/designer builds against the package"
# Built with Qt Core alone, and run with no plugin path of ours: found only where Qt looks.
# shellcheck disable=SC2046
c++ -std=c++20 -fPIC -o "$work/designer_plugin_check" "$source_dir/tests/packaging/designer_plugin_check.cpp" \
  $(pkg-config --cflags --libs Qt6Core) || fail "the plugin check does not build"
plugin_said="$(env -u QT_PLUGIN_PATH QT_QPA_PLATFORM=offscreen "$work/designer_plugin_check" 2>&1)" \
  || { echo "$plugin_said"; fail "Qt does not load the installed Designer plugin"; }
echo "$plugin_said"
[[ "$plugin_said" == *" /usr/lib/$multiarch/qt6/plugins/designer/libquorvixxplugin.so: "* ]] \
  || fail "Qt loaded the plugin from somewhere other than the package's folder"
# A form (capturewindow.ui) that places the control, compiled by uic: the header the plugin names
# is the one the -dev package installs.
cmake -S "$source_dir/examples/designer" -B "$work/designer" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF > "$work/designer-configure.log" 2>&1 \
  || { cat "$work/designer-configure.log"; fail "examples/designer does not configure"; }
cmake --build "$work/designer" -j2 > "$work/designer-build.log" 2>&1 \
  || { cat "$work/designer-build.log"; fail "examples/designer does not build"; }
xvfb-run -a -s "-screen 0 1024x768x24" env -u QT_QPA_PLATFORM "$work/designer/quorvixx-designer-example" \
  --quit-after 2000 > "$work/designer-run.log" 2>&1 || { cat "$work/designer-run.log"; fail "examples/designer failed"; }
cat "$work/designer-run.log"
grep -q "the form set ShowFormatButton=false, BackColor=3158064" "$work/designer-run.log" \
  || fail "the form's property values did not reach the control"
grep -q "Grabbed a 640 x 480 frame" "$work/designer-run.log" || fail "examples/designer grabbed no frame"

if [ ${#installed_here[@]} -eq ${#packages[@]} ]; then
  step "removing and purging ${packages[*]}"
  dpkg -L "${packages[@]}" | while read -r path; do [ -d "$path" ] || echo "$path"; done | sort > "$work/files.txt"
  purge_checked=1
  DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -q -o DPkg::Lock::Timeout=300 "${packages[@]}" \
    > "$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "apt-get remove --purge failed"; }
  for package in "${packages[@]}"; do
    status="$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)"
    [ -z "$status" ] || [[ "$status" == un* ]] || fail "$package is still known to dpkg ($status)"
  done
  left="$(while read -r path; do [ -e "$path" ] || [ -L "$path" ] && echo "$path"; done < "$work/files.txt" || true)"
  [ -z "$left" ] || fail "left after the purge: $left"
  ! grep quorvixx <<< "$(ldconfig -p)" || fail "the linker cache still names libquorvixx"
  echo "nothing of ours is left ($(wc -l < "$work/files.txt") files removed)"
else
  echo "(some packages were installed before: not removed)"
fi
echo "package check passed: ${packages[*]} $version"
