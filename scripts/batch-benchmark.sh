#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# edof batch against single runs: 20 synthetic stacks of 8 frames at 800x600
# (edof_stack_tool make, scenes 1 to 20), fused once by one `edof batch` over
# the folder of their folders and once by 20 runs of `edof stack`. Prints the
# wall time of both (best of --runs, default 3), their ratio against the goal
# of 1.2, and the peak resident memory of the batch against the largest of
# the single runs'.
#   scripts/batch-benchmark.sh [--runs N] [--stacks N]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=3 stacks=20
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --stacks) stacks=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--stacks N]" >&2; exit 2 ;;
  esac
done
scripts/install-deps.sh --test
build=${EDOF_BENCH_BUILD:-build-notests}
cmake -S . -B $build -DCMAKE_BUILD_TYPE=Release -DEDOF_BUILD_TESTS=OFF >/dev/null
cmake --build $build -j4 --target edof_cli edof edof_stack_tool >/dev/null

work=$build/batch-bench
rm -rf "$work"
mkdir -p "$work/card" "$work/made"
for s in $(seq 1 "$stacks"); do
  name=$(printf 'stack_%02d' "$s")
  mkdir -p "$work/made/$name"
  $build/edof_stack_tool make --out "$work/made/$name" --scene "$s" --size 800x600 \
    --frames 8 >/dev/null
  mkdir -p "$work/card/$name"
  # The frames only: the truth beside them is no frame.
  for f in "$work/made/$name"/frame_*.png; do
    cp "$f" "$work/card/$name/${name}_$(basename "$f")"
  done
done

now() { date +%s.%N; }
peak_kb() { sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$1"; }

best_single="" best_batch="" single_peak=0 batch_peak=0
for r in $(seq 1 "$runs"); do
  rm -rf "$work/single" "$work/batch"
  mkdir -p "$work/single"
  start=$(now)
  for dir in "$work/card"/*/; do
    name=$(basename "$dir")
    /usr/bin/time -v -o "$work/time.txt" $build/edof stack -q \
      -o "$work/single/$name.tif" "$dir"*.png
    kb=$(peak_kb "$work/time.txt")
    if [ "$kb" -gt "$single_peak" ]; then single_peak=$kb; fi
  done
  single=$(echo "$(now) - $start" | bc)
  start=$(now)
  /usr/bin/time -v -o "$work/time.txt" $build/edof batch -q -o "$work/batch" \
    "$work/card" >/dev/null
  batch=$(echo "$(now) - $start" | bc)
  kb=$(peak_kb "$work/time.txt")
  if [ "$kb" -gt "$batch_peak" ]; then batch_peak=$kb; fi
  [ "$(ls "$work/batch" | wc -l)" -eq "$stacks" ] || { echo "batch wrote $(ls "$work/batch" | wc -l) composites, not $stacks" >&2; exit 1; }
  if [ -z "$best_single" ] || [ "$(echo "$single < $best_single" | bc)" -eq 1 ]; then best_single=$single; fi
  if [ -z "$best_batch" ] || [ "$(echo "$batch < $best_batch" | bc)" -eq 1 ]; then best_batch=$batch; fi
done
# The same composites either way.
for f in "$work/single"/*.tif; do
  cmp -s "$f" "$work/batch/$(basename "$f" .tif | sed 's/^\(stack_..\)$/\1_frame_00-\1_frame_07/').tif" ||
    { echo "$(basename "$f"): batch and single run differ" >&2; exit 1; }
done
ratio=$(echo "scale=3; $best_batch / $best_single" | bc)
printf '%d stacks of 8 frames, 800x600, %d cores, best of %d\n' "$stacks" "$(nproc)" "$runs"
printf '  single runs (sum): %6.2f s   peak RSS %4d MB (largest run)\n' "$best_single" $((single_peak / 1024))
printf '  edof batch:        %6.2f s   peak RSS %4d MB\n' "$best_batch" $((batch_peak / 1024))
printf '  batch / single:    %6.3f    (goal: at most 1.2)\n' "$ratio"
