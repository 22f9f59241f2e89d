#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds in Release and times the command line's PNG and JPEG encoders
# against OpenCV's one-thread encoders: a 24 MP composite at 8 and 16 bits,
# on one thread and on all cores, best of several runs, with the files'
# sizes and whether they decode alike. Pass --quick for 1.5 MP.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DEDOF_BUILD_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)" --target encode_benchmark >/dev/null
build/encode_benchmark "$@"
