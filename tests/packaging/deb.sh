#!/usr/bin/env bash
# Builds the Debian package from a tree configured for /usr and checks its
# contents and its dependencies on the runtime packages of what it links.
#   deb.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source=$1 work=$2
cmake -S "$source" -B "$work" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DEDOF_BUILD_TESTS=OFF >/dev/null
cmake --build "$work" -j"$(nproc)" --target edof edof_cli >/dev/null
(cd "$work" && cpack -G DEB >/dev/null)
deb=$(ls "$work"/edof_*.deb)
echo "built $deb"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
contents=$(dpkg-deb -c "$deb")
status=0
for dep in libopencv-core406 libopencv-imgcodecs406 libhwy1 libc6; do
  grep -q "$dep" <<<"$depends" || { echo "missing dependency $dep"; status=1; }
done
for file in usr/include/edof.h usr/bin/edof usr/lib/x86_64-linux-gnu/libedof.so.1 \
  usr/lib/x86_64-linux-gnu/cmake/edof/edofConfig.cmake \
  usr/lib/x86_64-linux-gnu/pkgconfig/edof.pc usr/lib/python3/dist-packages/edof/__init__.py; do
  grep -q " ./$file" <<<"$contents" || { echo "missing $file"; status=1; }
done
[ $status -eq 0 ] && echo "deb: all passed"
exit $status
