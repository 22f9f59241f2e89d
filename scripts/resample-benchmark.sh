#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds in Release and runs the resampler's benchmarks: its speed beside
# OpenCV's warpAffine (Lanczos-4) on a 24 MP frame, 8 and 16 bits, one
# thread and all, the best of several runs; then its accuracy beside
# OpenCV's on frames whose resampling is known exactly.
# Options go to the speed benchmark (--width, --height, --runs, --threads).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DEDOF_BUILD_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)" --target resample_benchmark resample_quality >/dev/null
build/resample_benchmark --runs 5 "$@"
echo
build/resample_quality
