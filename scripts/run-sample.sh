#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds edof without the tests (in build-notests/,
# apart from the tests' build/), stacks the bundled sample focus stack and
# prints the composite's and the depth map's quality against the truth.
# Results go to build-notests/sample-out/; the manual page to
# build-notests/man/man1/edof.1, which `man edof` finds with build-notests/
# on PATH.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=build-notests
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DEDOF_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target edof edof_cli edof_stack_tool edof_man
out=$build/sample-out
mkdir -p "$out"
"$build"/edof stack -o "$out"/fused.png --depth "$out"/depth.png \
  --depth-color "$out"/depth-color.png data/sample/frame_*.png
echo "wrote $out/fused.png, depth.png and depth-color.png"
"$build"/edof_stack_tool quality data/sample "$out"/fused.png "$out"/depth.png
echo "the program and its manual: PATH=\"$PWD/$build:\$PATH\"; edof --help; man edof"
command -v man >/dev/null || echo "(man is not installed: apt-get install man-db)"
