#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `edof stack` against the decoding of its frames, on realistic stacks of
# 6000x4000 x 20 frames (edof_realistic_stack, the photographs that
# python3-skimage ships): JPEG still, JPEG moved (breathing, jitter,
# rotation), PNG still; on all the CPUs and under taskset -c 0,1: best wall
# time of three runs, CPU time, peak resident memory, and the time to decode
# every frame once on the same CPUs (bench/decode_benchmark.py). Programs to
# compare may be given as NAME=PATH (default: this build's edof).
#   scripts/decode-benchmark.sh [NAME=EDOF...]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/realistic-bench-setup.sh
work=${EDOF_DECODE_BENCH_DIR:-$build/decode-bench}
mkdir -p "$work"
make_stack() {  # NAME OPTIONS...
  local dir=$work/$1
  shift
  [ -e "$dir/transforms.json" ] && return
  mkdir -p "$dir"
  "$tool" make --out "$dir" --photos "$photos" --size 6000x4000 --frames 20 "$@" 2>/dev/null
}
make_stack jpeg-still --jpeg 90
make_stack jpeg-moved --breathing 0.005 --jitter 20 --rotation 0.3 --jpeg 90
make_stack png-still
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=("edof=$edof")
"$python" bench/decode_benchmark.py 3 "$work/fused.png" \
  "$work/jpeg-still" "$work/jpeg-moved" "$work/png-still" -- "${programs[@]}"
