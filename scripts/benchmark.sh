#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds in Release and times the focus map on one thread against OpenCV's
# float pipeline, the straightforward design, the streaming bound and the copy
# bound (the image read and the map written once, as memcpy moves them), with
# the extra peak memory of a call. Pass --quick for small sizes only.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DEDOF_BUILD_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)" --target focus_map_benchmark >/dev/null
build/focus_map_benchmark "$@"
