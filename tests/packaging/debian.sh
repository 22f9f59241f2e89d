#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages from a copy of the source tree, checks them with
# lintian, installs them into the system, uses them as their users do, removes
# and purges them, and checks that nothing of them is left on disk.
# It installs into the real /usr: it needs root, must run alone (the test is
# RUN_SERIAL), and purges what it installed however it ends.
#   debian.sh SOURCE_DIR VERSION SONAME STACK_SONAME
set -euo pipefail
source=$1 version=$2 soname=$3 stack_soname=$4
packaging="$source/tests/packaging"
python=/usr/bin/python3 # the interpreter Debian's modules are installed for
pydir=/usr/lib/python3/dist-packages/edof

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installs packages into /usr, which needs root"
  exit 77
fi
# Another tree's run of this test would install the same packages: one at a time.
exec 9>/run/lock/edof-debian-packages.lock
flock -w 1200 9 || { echo "another run of this test holds /run/lock/edof-debian-packages.lock"; exit 1; }
installed_ones() {
  for p in "$@"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ -z "$status" ] || [ "$status" = not-installed ] || echo "$p"
  done
}
already=$(installed_ones libedof1 libedof-dev edof python3-edof)
if [ -n "$already" ]; then
  echo "installed already: $already (this test purges what it installs: remove them first)"
  exit 1
fi

work=$(mktemp -d /tmp/edof-debian-XXXXXX)
mkdir "$work/tmp"
export TMPDIR="$work/tmp" # lintian leaves its caches in TMPDIR
packages=()
cleanup() {
  local left
  left=$(installed_ones "${packages[@]}")
  # shellcheck disable=SC2086
  [ -z "$left" ] || dpkg --purge $left >/dev/null 2>&1 || echo "could not purge: $left"
  # Byte code that a faulty package left behind (reported above) goes too.
  [ ! -d "$pydir" ] || dpkg -S "$pydir" >/dev/null 2>&1 || rm -rf "$pydir"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
fail() {
  echo "FAILED: $*"
  exit 1
}
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -y -qq -o DPkg::Lock::Timeout=300 "$@"; }

echo "== build dependencies: what install-deps.sh installs for building"
build_depends=$(sed -n '/^Build-Depends:/,/^[A-Z]/p' "$source/debian/control")
building=$(sed -n '/^packages=(/,/^)/{s/#.*//;p}' "$source/scripts/install-deps.sh")
for word in $building; do
  [[ $word == *-dev ]] || continue
  grep -q "[ ,]$word\([ ,(]\|$\)" <<<"$build_depends" || fail "debian/control does not build-depend on $word"
done

echo "== dpkg-buildpackage, in a copy of the tree (it writes beside the tree)"
mkdir "$work/edof"
(cd "$source" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf -) | tar -C "$work/edof" -xf -
if ! (cd "$work/edof" && DEB_BUILD_OPTIONS="parallel=$(nproc)" \
  dpkg-buildpackage -b -us -uc) >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log"
  fail "dpkg-buildpackage"
fi
packaged=$(dpkg-parsechangelog -l "$work/edof/debian/changelog" -S Version)
[ "${packaged%-*}" = "$version" ] || fail "debian/changelog is at $packaged, the source at $version"
debs=("$work"/*.deb)
for deb in "${debs[@]}"; do packages+=("$(dpkg-deb -f "$deb" Package)"); done
echo "built: ${packages[*]}"

echo "== lintian (fails on errors and warnings; overrides carry their reasons)"
lintian_status=0
lintian --fail-on error,warning --display-info "$work"/edof_*.changes >"$work/lintian.log" 2>&1 ||
  lintian_status=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
[ $lintian_status -eq 0 ] || fail "lintian"

echo "== contents"
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb_of() { echo "$work/$1_${packaged}_$(dpkg-architecture -qDEB_HOST_ARCH).deb"; }
expect=(
  "libedof1 usr/lib/$triplet/$soname"
  "libedof1 usr/lib/$triplet/$stack_soname"
  "libedof-dev usr/include/edof.h"
  "libedof-dev usr/include/edof_stack.h"
  "libedof-dev usr/lib/$triplet/libedof.so"
  "libedof-dev usr/lib/$triplet/libedofstack.so"
  "libedof-dev usr/lib/$triplet/cmake/edof/edofConfig.cmake"
  "libedof-dev usr/lib/$triplet/pkgconfig/edof.pc"
  "libedof-dev usr/lib/$triplet/pkgconfig/edof-stack.pc"
  "edof usr/bin/edof"
  "edof usr/share/man/man1/edof.1.gz"
  "python3-edof $pydir/__init__.py"
)
for e in "${expect[@]}"; do
  read -r package file <<<"$e"
  listing=$(dpkg-deb -c "$(deb_of "$package")")
  grep -q " \./${file#/}\( ->.*\)\?$" <<<"$listing" || fail "$package lacks /${file#/}"
done
symbols=$(dpkg-deb -I "$(deb_of libedof1)" symbols)
for library in "$soname" "$stack_soname"; do
  grep -q "^$library libedof1 " <<<"$symbols" || fail "libedof1's symbols file lacks $library"
done
for package in libedof1 edof; do
  [ -e "$(deb_of "$package-dbgsym")" ] || fail "no $package-dbgsym package"
  dpkg-deb -x "$(deb_of "$package")" "$work/root"
done
for binary in "$work/root/usr/lib/$triplet/"{"$soname","$stack_soname"} "$work/root/usr/bin/edof"; do
  grep -q ', stripped' <<<"$(file -L "$binary")" || fail "$binary is not stripped"
done

echo "== install"
apt_get install --no-install-recommends "${debs[@]}" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "apt-get install"; }
for library in "$soname" "$stack_soname"; do
  grep -q "$library " <<<"$(ldconfig -p)" || fail "ldconfig does not know $library"
done

echo "== a CMake host: find_package(edof)"
cmake -S "$packaging/find_package_host" -B "$work/fp" >/dev/null
cmake --build "$work/fp" >/dev/null
"$work/fp/find_package_host"
"$work/fp/find_package_stack_host"

echo "== a pkg-config host"
# shellcheck disable=SC2046
c++ -o "$work/pc_host" "$packaging/host.cpp" $(pkg-config --cflags --libs edof)
"$work/pc_host"
# shellcheck disable=SC2046
c++ -o "$work/pc_stack_host" "$packaging/stack_host.cpp" $(pkg-config --cflags --libs edof-stack)
"$work/pc_stack_host"

echo "== a host that dlopens $soname"
c++ -o "$work/dl_host" "$packaging/dlopen_host.cpp" -I/usr/include/opencv4 \
  -DEDOF_SONAME="\"$soname\"" -ldl
"$work/dl_host"

echo "== the edof program"
version_text=$(edof --version)
echo "$version_text"
grep -qx "edof $version" <<<"$version_text" || fail "edof --version: not $version"
library=$(sed -n "s/^library \(.*\) (SONAME $soname)$/\1/p" <<<"$version_text")
[ "$(realpath "$library")" = "$(realpath "/usr/lib/$triplet/$soname")" ] ||
  fail "edof loaded '$library', not the installed $soname"
edof map -o "$work/map.tif" "$source/data/sample/frame_00.png"
edof stack --quiet -o "$work/fused.png" "$source"/data/sample/frame_0*.png
for image in map.tif fused.png; do test -s "$work/$image" || fail "edof wrote no $image"; done

echo "== the Python module, for $python"
# From a directory with no edof in it: Python looks in the current one first.
# Byte code is written, as a run by root writes it, for removal to clean up.
mkdir "$work/python"
unset PYTHONDONTWRITEBYTECODE
(cd "$work/python" && "$python" -c '
import sys
import numpy as np
import edof
v = edof.focus_map(np.full((1, 1, 3), 255, np.uint8))[0, 0]
print("python:", edof.__file__, edof.library_path(), v)
frames = np.zeros((2, 40, 40, 3), np.uint8)
frames[1, :, 20:] = np.random.default_rng(1).integers(0, 256, (40, 20, 3))
index = edof.stack(frames, align=None).index
print("python: edof.stack through", edof.stack_library_path(), "chose", index[20, 2], index[20, 37])
paths = (edof.library_path(), edof.stack_library_path())
sys.exit(0 if abs(v + 0.29627037) < 1e-7 and index[20, 2] == 0 and index[20, 37] == 1 and
         all(p.startswith("/usr/lib/") for p in paths) else 1)
') || fail "the module"
(cd "$work/python" && "$python" -O -c 'import edof') # leaves optimised byte code too
ls "$pydir/__pycache__"/*.pyc >/dev/null 2>&1 || fail "nothing was byte-compiled in $pydir"

echo "== remove"
apt_get remove "${packages[@]}" >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "apt-get remove"; }
(cd "$work/python" && ! "$python" -c 'import edof' 2>/dev/null) || fail "import edof works after removal"
[ ! -e "$pydir" ] || fail "$pydir is left after removal: $(find "$pydir")"

echo "== purge: nothing of the packages is left"
left=$(installed_ones "${packages[@]}")
# shellcheck disable=SC2086
[ -z "$left" ] || dpkg --purge $left >/dev/null
[ -z "$(installed_ones "${packages[@]}")" ] || fail "still installed: $(installed_ones "${packages[@]}")"
left=0
for deb in "${debs[@]}"; do
  while read -r path; do
    path=/${path#./}
    [ "$path" != / ] || continue
    if [ -L "$path" ] || [ -f "$path" ]; then
      echo "left: $path"
      left=1
    elif [ -d "$path" ] && ! dpkg -S "${path%/}" >/dev/null 2>&1; then
      echo "left: $path (a directory no other package owns)"
      left=1
    fi
  done < <(dpkg-deb -c "$deb" | awk '{print $6}')
done
[ $left -eq 0 ] || fail "files of the packages are left after purge"
for library in "$soname" "$stack_soname"; do
  ! grep -q "$library " <<<"$(ldconfig -p)" || fail "ldconfig still lists $library"
done
echo "debian: all passed"
