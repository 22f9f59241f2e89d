#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds edof, stacks the bundled sample focus
# stack and prints the composite's and the depth map's quality against the
# truth. Results go to build/sample-out/; the manual page to
# build/man/man1/edof.1, which `man edof` finds with build/ on PATH.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DEDOF_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target edof edof_cli edof_stack_tool edof_man
mkdir -p build/sample-out
build/edof stack -o build/sample-out/fused.png --depth build/sample-out/depth.png \
  --depth-color build/sample-out/depth-color.png data/sample/frame_*.png
echo "wrote build/sample-out/fused.png, depth.png and depth-color.png"
build/edof_stack_tool quality data/sample build/sample-out/fused.png build/sample-out/depth.png
echo "the program and its manual: PATH=\"$PWD/build:\$PATH\"; edof --help; man edof"
command -v man >/dev/null || echo "(man is not installed: apt-get install man-db)"
