#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds in Release and runs bench/raw_benchmark.py: what camera RAW frames
# add to `edof stack` against LibRaw's own decoding time.
#   scripts/raw-benchmark.sh [--size WxH] [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
build=${EDOF_BENCH_BUILD:-build-notests}
cmake -S . -B $build -DCMAKE_BUILD_TYPE=Release -DEDOF_BUILD_TESTS=OFF >/dev/null
cmake --build $build -j4 --target edof_cli edof edofstack edof_stack_tool >/dev/null
/usr/bin/python3 bench/raw_benchmark.py $build "$@"
