#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# edof.dask.stack on a 20,000 x 20,000 x 8-plane z-stack in zarr, generated
# chunk by chunk in a scratch directory under the build tree (removed
# afterwards), on LocalClusters of 1, 2 and 4 worker processes: throughput,
# each worker's peak memory against its limit, and the result against the
# in-memory call on a crop. Options go to bench/dask_benchmark.py, e.g.
# --size 8000 for a quick run, --channels 3 for RGB.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
build=${EDOF_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target edof edofstack >/dev/null
PYTHONPATH="$PWD/$build/python" /usr/bin/python3 bench/dask_benchmark.py --dir "$build/dask-bench" "$@"
