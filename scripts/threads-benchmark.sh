#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The threads that `edof stack` runs, and what they cost, on a moved
# realistic stack (edof_realistic_stack, the photographs that python3-skimage
# ships: 800x600 x 15 frames, breathing, jitter and rotation; with --large,
# 6000x4000 x 20 JPEG frames): per setting of --threads, and by default under
# taskset, the best wall time, the CPU time a run takes, the most threads at
# once and the peak resident memory (bench/threads_benchmark.py).
#   scripts/threads-benchmark.sh [--large]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/realistic-bench-setup.sh
work=$build/threads-bench
mkdir -p "$work"
if [ "${1:-}" = "--large" ]; then
  stack=$work/moved-24mp runs=2
  options="--size 6000x4000 --frames 20 --breathing 0.005 --jitter 20 --rotation 0.3 --jpeg 90"
else
  stack=$work/moved-800x600 runs=5
  options="--size 800x600 --frames 15 --breathing 0.01 --jitter 8 --rotation 0.5 --foregrounds 3"
fi
if [ ! -e "$stack/transforms.json" ]; then
  mkdir -p "$stack"
  # shellcheck disable=SC2086
  "$tool" make --out "$stack" --photos "$photos" $options 2>/dev/null
fi
frames=("$stack"/frame_*.*)
"$python" bench/threads_benchmark.py "$edof" "$work/fused.png" "$runs" "${frames[@]}"
