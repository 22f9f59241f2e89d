#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Alignment and composite quality on realistic stacks (edof_realistic_stack:
# photographs that python3-skimage ships, layered with occlusion, thin-lens
# defocus, focus breathing, hand-held jitter, sensor noise and JPEG), 800x600.
# Per stack, PSNR (dB) against the truth over the interior (the area every
# frame covers) and in the band of 15 px around silhouettes, for:
#   edof          edof stack, aligning (the default), reference frame 0
#   no-align      edof stack --no-align
#   registered    edof stack on the frames resampled by their true transforms
#   ais+enfuse    hugin's align_image_stack -m, then enfuse's focus recipe
#   best pick     per pixel the registered frame nearest the truth (the
#                 ceiling of any choice of frame)
#   focused pick  per pixel the registered frame focused at the true depth
# and the error of edof's transforms at the corners (RMS and largest, px),
# and wall times (s). Installs what it uses (install-deps.sh --bench).
#   scripts/alignment-benchmark.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/realistic-bench-setup.sh

work=$build/alignment-quality
rm -rf "$work"
mkdir -p "$work"

# name | options of edof_realistic_stack make
stacks=(
  "registered|--frames 10"
  "registered, noise+JPEG|--frames 10 --full-well 1000 --read-noise 3 --jpeg 90"
  "breathing +1%|--frames 12 --breathing 0.01"
  "breathing -1%|--frames 12 --breathing -0.01"
  "jitter 8px 0.5deg|--frames 10 --jitter 8 --rotation 0.5"
  "all, 15 frames|--frames 15 --breathing 0.01 --jitter 8 --rotation 0.5 --foregrounds 3"
  "all -1%, noise+JPEG|--frames 15 --breathing -0.01 --jitter 8 --rotation 0.5 --full-well 1000 --read-noise 3 --jpeg 90"
  "all, 1 object|--frames 12 --breathing 0.007 --jitter 6 --rotation 0.4 --foregrounds 1 --seed 3"
)
[ "${1:-}" = "--quick" ] && stacks=("${stacks[0]}" "${stacks[5]}")

seconds() {
  local s; s=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  awk -v a="$(date +%s.%N)" -v b="$s" 'BEGIN { printf "%.2f", a - b }'
}
# The best of five runs, for the runs short enough that the machine's other
# work weighs on a single one.
best_seconds() {
  local best="" t
  for _ in 1 2 3 4 5; do
    t=$(seconds "$@")
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
  done
  printf "%s" "$best"
}
quality() { "$tool" quality "$1" "$2" | sed -n "${3}s/.*interior \([0-9.]*\) band \([0-9.]*\)/\1 \2/p"; }

printf "| stack | edof | no-align | registered | ais+enfuse | best pick | focused pick | transform error | edof s | no-align s | ais+enfuse s |\n"
printf "|---|---|---|---|---|---|---|---|---|---|---|\n"
number=0
for entry in "${stacks[@]}"; do
  name=${entry%%|*}
  read -r -a make <<<"${entry#*|}"
  # Numbered: "+1%" and "-1%" would otherwise share a directory.
  number=$((number + 1))
  dir="$work/$number-$(echo "$name" | tr -c 'A-Za-z0-9\n' '_')"
  mkdir -p "$dir"
  "$tool" make --out "$dir" --photos "$photos" "${make[@]}" 2>/dev/null
  frames=("$dir"/frame_*)
  t_edof=$(best_seconds "$edof" stack -q --reference 0 --transforms "$dir/transforms_edof.json" \
    -o "$dir/edof.png" "${frames[@]}")
  t_plain=$(best_seconds "$edof" stack -q --no-align -o "$dir/no_align.png" "${frames[@]}")
  "$edof" stack -q --no-align -o "$dir/registered.png" "$dir"/registered_*.png
  t_ais=$(seconds bash -c "cd '$dir' && align_image_stack -m -a ais_ ${frames[*]##*/} &&
    enfuse --exposure-weight=0 --saturation-weight=0 --contrast-weight=1 --hard-mask \
      -o ais_enfuse.tif ais_0*.tif")
  read -r e_i e_b < <(quality "$dir" "$dir/edof.png" 1)
  read -r n_i n_b < <(quality "$dir" "$dir/no_align.png" 1)
  read -r r_i r_b < <(quality "$dir" "$dir/registered.png" 1)
  read -r a_i a_b < <(quality "$dir" "$dir/ais_enfuse.tif" 1 || echo "- -")
  read -r b_i b_b < <(quality "$dir" "$dir/edof.png" 2)
  read -r f_i f_b < <(quality "$dir" "$dir/edof.png" 3)
  error=$("$tool" transforms "$dir" "$dir/transforms_edof.json" |
    sed -n 's/corner error rms \([0-9.]*\) worst \([0-9.]*\) px/\1 (\2)/p')
  if cmp -s "$dir/edof.png" "$dir/no_align.png"; then error="$error, = no-align"; fi
  printf "| %s | %s / %s | %s / %s | %s / %s | %s / %s | %s / %s | %s / %s | %s | %s | %s | %s |\n" \
    "$name" "$e_i" "$e_b" "$n_i" "$n_b" "$r_i" "$r_b" "$a_i" "$a_b" "$b_i" "$b_b" "$f_i" "$f_b" \
    "$error" "$t_edof" "$t_plain" "$t_ais"
done
echo
echo "PSNR in dB as interior / silhouette band; transform error: RMS (largest) distance in px"
echo "at the corners between edof's and the true transforms (\"= no-align\": the composite is"
echo "byte-identical to --no-align's); times are whole runs in seconds on $(nproc) cores"
echo "(edof and no-align: the best of five runs)."
