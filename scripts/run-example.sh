#!/usr/bin/env bash
# Installs what is missing, builds the library and runs the example host on a
# generated image (half sharp, half blurred).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target edof edof_example
build/edof_example
