#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the built Debian packages on a freshly bootstrapped minbase Debian 12 (mmdebstrap, from
# the archive this machine's apt uses) and tries them there as a user would: apt pulls their
# dependencies; the tool lists its drivers and records a movie (checked with ffprobe outside); the
# GUI starts from its desktop entry's Exec line under xvfb-run (screenshot kept outside the root);
# examples/embed builds against libquorvixx-dev with CMake and pkg-config and runs; Qt finds and
# loads the Designer plugin, and examples/designer (a form compiled by uic) builds and runs; the
# manual page renders without warnings; remove and purge leave no file of ours.
#
#   pristine_check.sh BUILD_DIR SOURCE_DIR       (the packages are in BUILD_DIR/packages: make deb)
#
# The bootstrapped root (minbase plus the test's own tools) is cached as a tarball in
# QUORVIX_PRISTINE_CACHE (default /var/cache/quorvix-pristine) with the downloaded packages, so a
# second run is quicker. The screenshot and logs go to BUILD_DIR/pristine. Exits 77 (a skip)
# with the reason where it cannot run: not root, no mmdebstrap and none to install, no network
# to the archive.
set -euo pipefail

suite=bookworm
# What the checks themselves run inside the root; not dependencies of our packages.
tools="xvfb xauth xdotool man-db cmake g++ make pkg-config"
inside_dir=/tmp/pristine

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }

# --- the part that runs inside the root (chroot), as root ---------------------------------------
if [ "${1:-}" = "--inside" ]; then
  cd "$inside_dir"
  export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 HOME="$inside_dir/home"
  export XDG_STATE_HOME="$HOME/.local/state" XDG_CONFIG_HOME="$HOME/.config" XDG_RUNTIME_DIR="$HOME"
  # No V4L2 devices: only the test pattern is listed.
  export QUORVIX_VIDEO_DEVICE_DIR="$inside_dir/nodev"
  mkdir -p "$HOME" "$QUORVIX_VIDEO_DEVICE_DIR" out
  chmod 700 "$HOME"

  step "installing $(cd debs && echo *.deb) and what they depend on"
  apt-get update -q > out/apt-update.log 2>&1 || { cat out/apt-update.log; fail "apt-get update"; }
  before="$(dpkg-query -W -f='${Package}\n' | wc -l)"
  # As a user's apt does: recommended packages too (fonts, libavdevice).
  apt-get install -y -q ./debs/*.deb > out/install.log 2>&1 \
    || { cat out/install.log; fail "apt-get install of the packages failed"; }
  echo "apt installed $(( $(dpkg-query -W -f='${Package}\n' | wc -l) - before )) packages"
  mapfile -t packages < <(for deb in debs/*.deb; do dpkg-deb -f "$deb" Package; done)
  # Every file and link of ours, to find any left after the purge.
  dpkg -L "${packages[@]}" | while read -r path; do [ -d "$path" ] || echo "$path"; done | sort > out/files.txt

  step "quorvix-capture --list and a 2 s movie"
  quorvix-capture --list | tee out/list.txt
  [ "$(wc -l < out/list.txt)" -ge 2 ] || fail "--list lists no driver"
  QT_QPA_PLATFORM=offscreen quorvix-capture --movie out/movie.avi --seconds 2 --quiet > out/tool.log 2>&1 \
    || { cat out/tool.log; fail "quorvix-capture --movie failed"; }

  step "the GUI from the Exec line of its desktop entry, under xvfb-run"
  desktop=/usr/share/applications/org.quorvix.TestGui.desktop
  exec_line="$(sed -n 's/^Exec=//p' "$desktop" | head -1)"
  read -r -a exec_command <<< "$(sed -E 's/ ?%[a-zA-Z]//g' <<< "$exec_line")"
  # Xvfb keeps its screen in out/Xvfb_screen0 (XWD); a copy taken once the window is up is the
  # screenshot, converted outside.
  xvfb-run -a -s "-screen 0 1024x768x24 -fbdir $inside_dir/out" \
    "$inside_dir/pristine_check.sh" --window "Quorvix Test GUI" out/gui.log "${exec_command[@]}" \
    || { cat out/gui.log; fail "the GUI's window did not appear"; }

  step "examples/embed against libquorvixx-dev"
  pkg-config --modversion quorvixx
  pkg-config --cflags --libs quorvixx
  printf '#include "quorvixx/QuorvixX.h"\nint main() { quorvix::QuorvixX *c = nullptr; return c != nullptr; }\n' \
    > header.cpp
  # shellcheck disable=SC2046
  g++ -std=c++20 -fPIC -o header $(pkg-config --cflags quorvixx) header.cpp $(pkg-config --libs quorvixx) \
    || fail "a program does not build with pkg-config quorvixx"
  cmake -S embed -B embed-build -DCMAKE_BUILD_TYPE=Release > out/embed-configure.log 2>&1 \
    || { cat out/embed-configure.log; fail "the example does not configure"; }
  cmake --build embed-build -j2 > out/embed-build.log 2>&1 \
    || { cat out/embed-build.log; fail "the example does not build"; }
  ldd embed-build/quorvixx-embed | grep quorvixx
  xvfb-run -a -s "-screen 0 1024x768x24" embed-build/quorvixx-embed --quit-after 2000 > out/embed-run.log 2>&1 \
    || { cat out/embed-run.log; fail "the example failed"; }
  cat out/embed-run.log
  grep -q "showed live video" out/embed-run.log || fail "the example showed no live video"

  step "the Designer plugin as Qt finds it; examples/designer against libquorvixx-dev"
  # shellcheck disable=SC2046
  g++ -std=c++20 -fPIC -o designer_plugin_check designer_plugin_check.cpp $(pkg-config --cflags --libs Qt6Core) \
    || fail "the plugin check does not build"
  QT_QPA_PLATFORM=offscreen ./designer_plugin_check || fail "Qt does not load the installed Designer plugin"
  cmake -S designer -B designer-build -DCMAKE_BUILD_TYPE=Release > out/designer-configure.log 2>&1 \
    || { cat out/designer-configure.log; fail "examples/designer does not configure"; }
  cmake --build designer-build -j2 > out/designer-build.log 2>&1 \
    || { cat out/designer-build.log; fail "examples/designer does not build"; }
  xvfb-run -a -s "-screen 0 1024x768x24" designer-build/quorvixx-designer-example --quit-after 2000 \
    > out/designer-run.log 2>&1 || { cat out/designer-run.log; fail "examples/designer failed"; }
  cat out/designer-run.log
  grep -q "Grabbed a 640 x 480 frame" out/designer-run.log || fail "examples/designer grabbed no frame"

  step "man quorvix-capture"
  # As a user reads it: root's man would also leave a formatted copy in man-db's cache.
  runuser -u nobody -- env HOME=/tmp MANWIDTH=80 man --warnings quorvix-capture > out/man.txt 2> out/man-warnings.txt
  sed -n '1p;/^FILES/,/^[A-Z]/p' out/man.txt | head -20
  [ ! -s out/man-warnings.txt ] || { cat out/man-warnings.txt; fail "man warns"; }
  grep -q '^FILES' out/man.txt || fail "the manual page has no FILES section"

  step "remove and purge ${packages[*]}"
  apt-get remove -y -q "${packages[@]}" > out/remove.log 2>&1 || { cat out/remove.log; fail "apt-get remove"; }
  # apt knows packages installed from files only while they are installed: dpkg purges them.
  dpkg --purge "${packages[@]}" > out/purge.log 2>&1 || { cat out/purge.log; fail "dpkg --purge"; }
  left="$(dpkg -l "${packages[@]}" 2>/dev/null | grep -E '^[a-z]{2} ' | grep -v '^un' || true)"
  [ -z "$left" ] || fail "still known to dpkg after the purge: $left"
  while read -r path; do
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after the purge"
  done < out/files.txt
  ! grep quorvixx <<< "$(ldconfig -p)" || fail "the linker cache still names libquorvixx"
  stray="$(find / -xdev \( -path "$inside_dir" -o -path /proc -o -path /sys -o -path /dev -o -path /var/cache/apt/archives \) -prune \
             -o -iname '*quorvix*' -print)"
  [ -z "$stray" ] || fail "left after the purge: $stray"
  echo "removed and purged: no file of ours is left"
  exit 0
fi

# --- inside xvfb-run: start one program, wait for its window, keep the screen -------------------
if [ "${1:-}" = "--window" ]; then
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
  if [ -n "$found" ]; then
    sleep 2   # let it paint
    cp "$inside_dir/out/Xvfb_screen0" "$inside_dir/out/screen.xwd"
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -n "$found" ]
  exit
fi

# --- in a mount namespace of its own: the root's /proc, /sys, /dev and package cache ------------
if [ "${1:-}" = "--namespace" ]; then
  root="$2" archives="$3"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mkdir -p "$root/var/cache/apt/archives"
  mount --bind "$archives" "$root/var/cache/apt/archives"
  # A clean environment, as on the fresh system: nothing of this machine's session leaks in.
  exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    chroot "$root" "$inside_dir/pristine_check.sh" --inside
fi

# --- outside ------------------------------------------------------------------------------------
build="$(cd "$1" && pwd)"
source_dir="$(cd "$2" && pwd)"

[ "$(id -u)" -eq 0 ] || skip "bootstrapping a root needs root (uid $(id -u))"
command -v unshare > /dev/null && command -v chroot > /dev/null || skip "no unshare or chroot"
mapfile -t debs < <(find "$build/packages" -maxdepth 1 -name '*.deb' ! -name '*-dbgsym_*' 2>/dev/null | sort)
[ ${#debs[@]} -eq 4 ] || fail "expected 4 packages in $build/packages (make deb), got: ${debs[*]:-none}"

# The archive this machine's apt uses, as deb822 sources.
sources="$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null || true)"
if [ -z "$sources" ]; then
  sources="$(grep -h '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true)"
  [ -n "$sources" ] || skip "no apt sources on this machine"
fi
# The first archive named (not a comment), as host and port.
mirror="$(grep -E '^(URIs:|deb )' <<< "$sources" | grep -oE 'https?://[^/ ]+' | head -1)"
mirror_host="${mirror#*://}"
port=80
[[ "$mirror" == https://* ]] && port=443
timeout 20 bash -c "exec 3<>/dev/tcp/$mirror_host/$port" 2>/dev/null \
  || skip "no network to the archive ($mirror_host:$port)"
if ! command -v mmdebstrap > /dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=300 mmdebstrap > /dev/null 2>&1 \
    || skip "mmdebstrap is not installed and apt-get cannot install it"
fi
command -v ffprobe > /dev/null && command -v convert > /dev/null \
  || fail "ffprobe or convert is missing (scripts/install-deps.sh installs them)"

cache="${QUORVIX_PRISTINE_CACHE:-/var/cache/quorvix-pristine}"
mkdir -p "$cache/archives/partial"
key="$(printf '%s\n' "$suite" "$tools" "$sources" | sha1sum | cut -c1-12)"
tarball="$cache/$suite-minbase-$key.tar"
if [ ! -f "$tarball" ]; then
  step "bootstrapping a minbase $suite root into $tarball (a few minutes, once)"
  printf '%s\n' "$sources" > "$cache/sources.$key.sources"
  mmdebstrap --variant=minbase --format=tar --include="${tools// /,}" "$suite" "$tarball.part" \
    "$cache/sources.$key.sources" > "$cache/mmdebstrap.log" 2>&1 \
    || { tail -30 "$cache/mmdebstrap.log"; rm -f "$tarball.part"; fail "mmdebstrap failed"; }
  mv "$tarball.part" "$tarball"
fi

out="$build/pristine"
work="$(mktemp -d /tmp/quorvix-pristine.XXXXXX)"
cleanup() {
  local status=$?
  # The mounts were made in a namespace of their own and went with it; never remove through one.
  if grep -q " $work/" /proc/self/mountinfo; then
    echo "mounts are left under $work: not removing it" >&2
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
rm -rf "$out"
mkdir -p "$out"

step "unpacking a fresh root from $(basename "$tarball")"
root="$work/root"
mkdir -p "$root"
tar -C "$root" -xf "$tarball"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root$inside_dir/debs"
cp "${debs[@]}" "$root$inside_dir/debs/"
cp -r "$source_dir/examples/embed" "$root$inside_dir/embed"
cp -r "$source_dir/examples/designer" "$root$inside_dir/designer"
cp "$source_dir/tests/packaging/designer_plugin_check.cpp" "$root$inside_dir/"
cp "$0" "$root$inside_dir/pristine_check.sh"

status=0
unshare --mount --propagation private -- "$0" --namespace "$root" "$cache/archives" 2>&1 \
  | tee "$out/inside.log" || status=$?
# The root's out folder is kept for what failed or passed.
cp -r "$root$inside_dir/out/." "$out/" 2>/dev/null || true
[ "$status" -eq 0 ] || fail "the check inside the root failed (status $status; logs in $out)"

step "the movie, checked with ffprobe outside the root"
probe="$(ffprobe -v error -count_frames -select_streams v:0 \
  -show_entries stream=codec_name,width,height,nb_read_frames -of default=noprint_wrappers=1 "$out/movie.avi")" \
  || fail "ffprobe cannot read the movie"
echo "$probe"
frames="$(sed -n 's/^nb_read_frames=//p' <<< "$probe")"
[ "${frames:-0}" -ge 20 ] || fail "the 2 s movie has ${frames:-no} frames"

[ -f "$out/screen.xwd" ] || fail "no screenshot of the GUI"
convert "xwd:$out/screen.xwd" "$out/gui.png"
rm -f "$out/screen.xwd" "$out/Xvfb_screen0"
echo "screenshot of the GUI: $out/gui.png"
echo "pristine check passed: ${debs[*]##*/}"
