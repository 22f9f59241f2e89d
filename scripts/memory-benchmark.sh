#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Peak memory of `edof stack` against the length of the stack, with
# alignment: 10 and 40 frames of 6 MP (realistic stacks of continuous depth
# rendered at 1000x667 by edof_realistic_stack and enlarged three times),
# still and drifting by 0.3 px a frame, beside --no-align. The goal: 40
# frames within 64 MiB of 10. Peak resident memory from GNU time, wall time
# in seconds. Options go to every run: by default the program keeps as many
# decoded frames as the machine's memory holds, so that its peak grows with
# the frames kept; `--memory-limit 400M` bounds that, and shows the
# engine's own memory against the stack's length.
#   scripts/memory-benchmark.sh [EDOF OPTIONS...]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/realistic-bench-setup.sh
work=$build/memory-benchmark
options=("$@")
mkdir -p "$work"

sweep="--size 1000x667 --frames 40 --foregrounds 0 --depth-top 0 --depth-bottom 1 --blur 15"
for kind in still drift; do
  dir=$work/$kind
  [ -f "$dir/big/frame_39.png" ] && continue
  rm -rf "$dir"
  mkdir -p "$dir/small" "$dir/big"
  extra=""
  [ "$kind" = drift ] && extra="--drift 0.3"
  # shellcheck disable=SC2086
  "$tool" make --out "$dir/small" --photos "$photos" --reference 0 $sweep $extra >/dev/null 2>&1
  "$python" - "$dir/small" "$dir/big" <<'EOF'
import glob, os, sys
from PIL import Image
for path in sorted(glob.glob(os.path.join(sys.argv[1], "frame_*.png"))):
    image = Image.open(path)
    image.resize((image.width * 3, image.height * 3), Image.BICUBIC).save(
        os.path.join(sys.argv[2], os.path.basename(path)), compress_level=1)
EOF
done

# peak FRAMES OPTIONS...: "MiB seconds" of one run on the first FRAMES frames.
peak() {
  local n=$1 dir=$2
  shift 2
  local frames=("$dir"/big/frame_*.png)
  /usr/bin/time -f "%M %e" -o "$work/time.txt" \
    "$edof" stack -q "${options[@]}" "$@" -o "$work/out.png" "${frames[@]:0:$n}"
  awk '{ printf "%.0f MiB, %.1f s", $1 / 1024, $2 }' "$work/time.txt"
}

printf "| stack | aligned, 10 frames | aligned, 40 frames | --no-align, 10 | --no-align, 40 |\n"
printf "|---|---|---|---|---|\n"
for kind in still drift; do
  printf "| 6 MP, %s | %s | %s | %s | %s |\n" "$kind" \
    "$(peak 10 "$work/$kind")" "$(peak 40 "$work/$kind")" \
    "$(peak 10 "$work/$kind" --no-align)" "$(peak 40 "$work/$kind" --no-align)"
done
echo
echo "On $(nproc) cores, options: ${options[*]:-none}; peak resident memory of the whole program."
