#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A whole run at 24 MP x 20 frames (edof_realistic_stack, the photographs
# that python3-skimage ships): moved JPEG, still JPEG and still PNG frames,
# on all cores and on two, against the time to decode the frames on the same
# cores and against align_image_stack + enfuse or enfuse
# (bench/speed_benchmark.py). Options go to it (--runs N, --no-peers,
# --compare NAME=EDOF for another build measured beside this one).
#   scripts/speed-benchmark.sh [OPTIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/realistic-bench-setup.sh
work=$build/speed-bench
mkdir -p "$work"
make_stack() {
  local dir=$work/$1
  shift
  if [ ! -e "$dir/transforms.json" ]; then
    mkdir -p "$dir"
    "$tool" make --out "$dir" --photos "$photos" --size 6000x4000 --frames 20 "$@" 2>/dev/null
  fi
}
make_stack moved-jpeg --breathing 0.005 --jitter 20 --rotation 0.3 --jpeg 90
make_stack still-jpeg --jpeg 90
make_stack still-png
"$python" bench/speed_benchmark.py "$@" "$edof" "$work/run" \
  moved:"$work/moved-jpeg" still:"$work/still-jpeg" still:"$work/still-png"
