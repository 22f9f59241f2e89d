#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs a build into a temporary prefix and uses it as its users would:
# a host found with find_package, one built with pkg-config, one that only
# dlopens the SONAME, the installed command line, the installed Python module.
#   consumers.sh BUILD_DIR SOURCE_DIR PYTHON SONAME
set -euo pipefail
build=$1 source=$2 python=$3 soname=$4
prefix=$(mktemp -d /tmp/edof-prefix-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name "$soname" | head -n 1)")
packaging="$source/tests/packaging"

echo "== find_package(edof CONFIG)"
cmake -S "$packaging/find_package_host" -B "$prefix/fp" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/fp" >/dev/null
"$prefix/fp/find_package_host"
"$prefix/fp/find_package_stack_host"  # libedofstack finds libedof beside it

echo "== pkg-config edof"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pkg-config --exact-version="$(pkg-config --modversion edof)" edof
# shellcheck disable=SC2046
c++ -o "$prefix/pc_host" "$packaging/host.cpp" $(pkg-config --cflags --libs edof) \
  -Wl,-rpath,"$(pkg-config --variable=libdir edof)"
"$prefix/pc_host"
pkg-config --exact-version="$(pkg-config --modversion edof)" edof-stack
# shellcheck disable=SC2046
c++ -o "$prefix/pc_stack_host" "$packaging/stack_host.cpp" $(pkg-config --cflags --libs edof-stack) \
  -Wl,-rpath,"$(pkg-config --variable=libdir edof)"
"$prefix/pc_stack_host"

echo "== dlopen by SONAME"
c++ -o "$prefix/dl_host" "$packaging/dlopen_host.cpp" -I"$prefix/include" \
  -I/usr/include/opencv4 -DEDOF_SONAME="\"$soname\"" -ldl
LD_LIBRARY_PATH="$libdir" "$prefix/dl_host"

echo "== installed edof command"
version=$("$prefix/bin/edof" --version)
echo "$version"
grep -q "^library $prefix/.*/$soname (SONAME $soname)\$" <<<"$version"
"$prefix/bin/edof" map -o "$prefix/map.tif" "$source/data/sample/frame_00.png"
test -s "$prefix/map.tif"

echo "== installed Python module"
pydir=$(dirname "$(find "$prefix" -path '*/edof/__init__.py' | head -n 1)")
PYTHONPATH=$(dirname "$pydir") "$python" -c '
import numpy as np, edof, sys
v = edof.focus_map(np.full((1, 1, 3), 255, np.uint8))[0, 0]
print("python:", edof.library_path(), v)
sys.exit(0 if abs(v + 0.29627037) < 1e-7 and edof.library_path().startswith(sys.argv[1]) else 1)
' "$prefix"
echo "consumers: all passed"
