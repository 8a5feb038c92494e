#!/usr/bin/env bash
# Builds the Debian packages from a finished build, installs them on this machine and checks them
# as a user would: the installed tool records a movie, the installed GUI starts from its desktop
# entry, an outside project builds against the -dev package and runs, and the installed desktop
# entry and metainfo validate. Removes the packages again unless they were installed before.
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
for tool in cpack cmake ffprobe xvfb-run xdotool desktop-file-validate appstreamcli pkg-config; do
  command -v "$tool" > /dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
[ -f "$build/CPackConfig.cmake" ] || fail "$build is not a configured build folder"

work="$(mktemp -d /tmp/quorvix-package-check.XXXXXX)"
installed_here=()   # packages this check installed and must remove
cleanup() {
  local status=$?
  if [ ${#installed_here[@]} -gt 0 ]; then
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
export QUORVIX_VIDEO_DEVICE_DIR="$work/nodev"
chmod 700 "$work/home"

step "building the packages (cpack)"
cpack --config "$build/CPackConfig.cmake" -B "$work/packages" > "$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack failed"; }
mapfile -t debs < <(find "$work/packages" -maxdepth 1 -name '*.deb' | sort)
[ ${#debs[@]} -eq 2 ] || fail "expected 2 packages, got: ${debs[*]:-none}"
packages=()
for deb in "${debs[@]}"; do
  packages+=("$(dpkg-deb -f "$deb" Package)")
  echo "$(basename "$deb"): $(du -k "$deb" | cut -f1) KiB"
done
version="$(dpkg-deb -f "${debs[0]}" Version)"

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

runtime="$(printf '%s\n' "${packages[@]}" | grep -v -- '-dev$')"
installed_file() {
  dpkg -L "$runtime" "${packages[@]}" 2>/dev/null | grep -E "$1" | head -1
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

step "recording a 2 s movie with $tool"
[ "$("$tool" --version)" = "quorvix-capture $version" ] || fail "--version does not say $version"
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
pkg-config --exact-version="$version" quorvixx || fail "pkg-config quorvixx is not at $version"
printf '#include "quorvixx/QuorvixX.h"\nint main() { quorvix::QuorvixX *c = nullptr; return c != nullptr; }\n' \
  > "$work/header.cpp"
# The installed headers on their own, found through pkg-config, with no engine header.
# shellcheck disable=SC2046
c++ -std=c++20 -fPIC -fsyntax-only $(pkg-config --cflags quorvixx) "$work/header.cpp" \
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

step "running the example"
xvfb-run -a -s "-screen 0 1024x768x24" env -u QT_QPA_PLATFORM "$work/embed/quorvixx-embed" --quit-after 2000 \
  > "$work/embed-run.log" 2>&1 || { cat "$work/embed-run.log"; fail "the example failed"; }
cat "$work/embed-run.log"
grep -q "previewing" "$work/embed-run.log" || fail "the example did not preview"
grep -q "showed live video" "$work/embed-run.log" || fail "the example showed no live video"

echo "package check passed: ${packages[*]} $version"
