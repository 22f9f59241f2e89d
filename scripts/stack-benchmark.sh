#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds in Release and runs the stacking engine's benchmark: 24 MP x 20
# frames on 1, 2 and 15 threads, wall time and peak RSS against the goals.
# Options go to the benchmark (--width, --height, --frames, --align).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DEDOF_BUILD_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)" --target stack_benchmark >/dev/null
build/stack_benchmark "$@"
