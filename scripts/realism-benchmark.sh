#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# edof on the harder kinds of realistic stacks (edof_realistic_stack, the
# photographs that python3-skimage ships, 800x600), each beside a control:
# the same scene and seed without the nuisance. The kinds: a tilted plane
# and a surface with relief in continuous depth (defocus scattered from
# depth slabs), 50-frame microscope-like stacks with and without a drifting
# stage, dark 16-bit linear frames, exposure flicker with white-balance
# drift, and a part of the subject that sways between frames. Per stack,
# PSNR (dB) against the truth over the interior and in the silhouette band
# (where the scene has silhouettes), for:
#   edof          edof stack --reference 0, the truth's reference
#   default ref   edof stack with the engine's choice of reference, measured
#                 against the truth rendered in that frame's geometry, beside
#                 the truly registered frames and the transforms' error there
#   no-align      edof stack --no-align
#   registered    edof stack --no-align on the frames resampled by their
#                 true transforms
#   best frame    the single registered frame nearest the truth (interior)
# then the error of edof's transforms at the corners (RMS and largest, px;
# "= no-align" when the composite is byte-identical to --no-align's), the
# slope of the per-frame corner error against the distance from the
# reference (px per frame), the cost against the control (edof's interior
# PSNR on the control less on the stack; for a moving part, within its
# reach), and wall times (s): rendering, edof.
# The stacks stay in $build/realism/<n>-<name>/ (build-notests/ unless
# EDOF_BENCH_BUILD says otherwise) for others to use; per stack errors.tsv
# holds the per-frame corner errors, and $build/realism/drift.png plots them
# against the distance from the reference for the tilted planes and the
# 50-frame stacks. The table also goes to $build/realism/table.md.
#   scripts/realism-benchmark.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/realistic-bench-setup.sh
work=$build/realism
mkdir -p "$work"

tilt="--foregrounds 0 --depth-top 0 --depth-bottom 1 --blur 15 --frames 20"
relief="--foregrounds 0 --depth-top 0.2 --depth-bottom 0.8 --relief 0.3 --blur 15 --frames 20"
micro="--foregrounds 0 --depth-top 0 --depth-bottom 1 --blur 20 --frames 50"
dark="--frames 10 --bits 16 --exposure 0.05 --full-well 1000 --read-noise 3"
moved="--jitter 3 --rotation 0.3"
# name | options of edof_realistic_stack make | the control's name (empty for
# none). A control comes before the stacks that name it.
stacks=(
  "tilted plane still|$tilt|"
  "tilted plane moved|$tilt $moved|tilted plane still"
  "relief still|$relief|"
  "relief moved|$relief $moved|relief still"
  "50 frames still|$micro|"
  "50 frames drift 0.3|$micro --drift 0.3|50 frames still"
  "dark 16-bit still|$dark|"
  "dark 16-bit moved|$dark $moved|dark 16-bit still"
  "layered still|--frames 10 --foregrounds 2|"
  "flicker 0.3EV wb 5%|--frames 10 --foregrounds 2 --flicker 0.3 --wb-drift 0.05|layered still"
  "sway 4px|--frames 10 --foregrounds 2 --sway 4|layered still"
)
# Quick: the tilted plane still and moved, and the swaying part (without
# its control). A stack's directory has its number in the whole list either
# way.
picks=("${!stacks[@]}")
[ "${1:-}" = "--quick" ] && picks=(0 1 10)

seconds() {
  local s; s=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  awk -v a="$(date +%s.%N)" -v b="$s" 'BEGIN { printf "%.2f", a - b }'
}
# quality DIR FUSED LINE: "interior band" from that line of the measures.
quality() { "$tool" quality "$1" "$2" 2>/dev/null | sed -n "${3}s/.*interior \([0-9.-]*\) band \([0-9.-]*\)/\1 \2/p"; }
# "X / Y", or "X" alone where the scene has no band.
pair() { if [ "$2" = "-" ]; then printf "%s" "$1"; else printf "%s / %s" "$1" "$2"; fi; }
reference_of() { sed -n 's/.*"reference": *\([0-9]*\).*/\1/p' "$1" | head -1; }

declare -A control_interior control_dir
table=$work/table.md
{
  printf "| stack | edof | no-align | registered | best frame | transform error | drift slope | default ref: edof | registered | transform error | cost | render s | edof s |\n"
  printf "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n"
} | tee "$table"
for pick in "${picks[@]}"; do
  entry=${stacks[$pick]}
  name=${entry%%|*}
  rest=${entry#*|}
  read -r -a make <<<"${rest%%|*}"
  control=${rest#*|}
  number=$((pick + 1))
  dir="$work/$number-$(echo "$name" | tr -c 'A-Za-z0-9\n' '_')"
  rm -rf "$dir" "$dir"-ref*
  mkdir -p "$dir"
  t_make=$(seconds "$tool" make --out "$dir" --photos "$photos" --reference 0 "${make[@]}")
  frames=("$dir"/frame_*)
  t_edof=$(seconds "$edof" stack -q --reference 0 --transforms "$dir/transforms_edof.json" \
    -o "$dir/edof.png" "${frames[@]}")
  "$edof" stack -q --no-align -o "$dir/no_align.png" "${frames[@]}"
  "$edof" stack -q --no-align -o "$dir/registered.png" "$dir"/registered_*.png
  read -r e_i e_b < <(quality "$dir" "$dir/edof.png" 1)
  read -r n_i n_b < <(quality "$dir" "$dir/no_align.png" 1)
  read -r r_i r_b < <(quality "$dir" "$dir/registered.png" 1)
  best=$("$tool" quality "$dir" "$dir/edof.png" 2>/dev/null |
    sed -n 's/best-frame interior \([0-9.-]*\) (frame \([0-9-]*\))/\1 (\2)/p')
  moving=$("$tool" quality "$dir" "$dir/edof.png" 2>/dev/null | sed -n 's/^moving \([0-9.-]*\)/\1/p')
  fitted=$("$tool" quality "$dir" "$dir/edof.png" 2>/dev/null | sed -n 's/^gain-fitted interior \([0-9.-]*\)/\1/p')
  "$tool" transforms "$dir" "$dir/transforms_edof.json" >"$dir/transforms_error.txt"
  error=$(sed -n 's/corner error rms \([0-9.]*\) worst \([0-9.]*\) px/\1 (\2)/p' "$dir/transforms_error.txt")
  slope=$(sed -n 's/slope \([0-9.eE+-]*\) px\/frame/\1/p' "$dir/transforms_error.txt")
  { printf "frame\tdistance\terror\n"
    sed -n 's/frame \([0-9]*\) focus_distance \([0-9]*\) error \([0-9.]*\)/\1\t\2\t\3/p' "$dir/transforms_error.txt"
  } >"$dir/errors.tsv"
  if cmp -s "$dir/edof.png" "$dir/no_align.png"; then error="$error, = no-align"; fi
  # The engine's own reference: the same frames (the reference changes only
  # the truth's geometry), with the truth rendered for the frame it chose.
  "$edof" stack -q --transforms "$dir/transforms_default.json" -o "$dir/default.png" "${frames[@]}"
  chosen=$(reference_of "$dir/transforms_default.json")
  view_of_default=$dir
  if [ "$chosen" != 0 ]; then
    view_of_default=$dir-ref$chosen
    mkdir -p "$view_of_default"
    "$tool" make --out "$view_of_default" --photos "$photos" "${make[@]}" --reference "$chosen" 2>/dev/null
    "$edof" stack -q --no-align -o "$view_of_default/registered.png" "$view_of_default"/registered_*.png
  fi
  read -r d_i d_b < <(quality "$view_of_default" "$dir/default.png" 1)
  read -r dr_i dr_b < <(quality "$view_of_default" "$view_of_default/registered.png" 1)
  d_error=$("$tool" transforms "$view_of_default" "$dir/transforms_default.json" |
    sed -n 's/corner error rms \([0-9.]*\) worst \([0-9.]*\) px/\1 (\2)/p')
  cost="-"
  if [ -n "$control" ] && [ -n "${control_interior[$control]:-}" ]; then
    cost=$(awk -v c="${control_interior[$control]}" -v s="$e_i" 'BEGIN { printf "%.2f", c - s }')
    # A composite takes the reference's exposure: where that differs from
    # the truth's, the cost once a gain per channel sets it aside too.
    if awk -v f="$fitted" -v s="$e_i" 'BEGIN { exit !(f - s >= 0.1) }'; then
      cost="$cost, $(awk -v c="${control_interior[$control]}" -v f="$fitted" 'BEGIN { printf "%.2f", c - f }') after a gain"
    fi
    if [ -n "$moving" ]; then
      # The control measured within this stack's moving part: its files
      # with this stack's moving.png.
      view="$dir/control-view"
      mkdir -p "$view"
      for f in "${control_dir[$control]}"/*; do ln -sf "$(realpath "$f")" "$view/"; done
      ln -sf "$(realpath "$dir/moving.png")" "$view/moving.png"
      c_m=$("$tool" quality "$view" "$view/edof.png" 2>/dev/null | sed -n 's/^moving \([0-9.-]*\)/\1/p')
      cost="$cost, moving part $(awk -v c="$c_m" -v s="$moving" 'BEGIN { printf "%.2f", c - s }') ($moving)"
    fi
  fi
  control_interior[$name]=$e_i
  control_dir[$name]=$dir
  printf "| %s | %s | %s | %s | %s | %s | %s | %s (ref %s) | %s | %s | %s | %s | %s |\n" \
    "$name" "$(pair "$e_i" "$e_b")" "$(pair "$n_i" "$n_b")" "$(pair "$r_i" "$r_b")" "$best" \
    "$error" "$slope" "$(pair "$d_i" "$d_b")" "$chosen" "$(pair "$dr_i" "$dr_b")" "$d_error" \
    "$cost" "$t_make" "$t_edof" | tee -a "$table"
done
{
  echo
  echo "PSNR in dB as interior / silhouette band (interior alone without foregrounds); 16-bit"
  echo "stacks against the truth's largest value as peak. best frame: the single registered"
  echo "frame nearest the truth (its number). transform error: RMS (largest) distance in px at"
  echo "the corners between edof's and the true transforms (\"= no-align\": the composite is"
  echo "byte-identical to --no-align's); drift slope: px per frame of distance from the reference."
  echo "cost: edof's interior PSNR on the control less on the stack (\"after a gain\": with the"
  echo "composite brought to the truth's exposure by a gain per channel, in linear light; for a moving part also"
  echo "within its reach, edof's PSNR there in brackets). Times: whole runs in seconds on"
  echo "$(nproc) cores."
} | tee -a "$table"

# The per-frame error against the distance from the reference.
plotted=()
for d in "$work"/*-tilted_plane_still "$work"/*-tilted_plane_moved "$work"/*-50_frames_*; do
  case "$d" in *-ref*) continue ;; esac
  [ -f "$d/errors.tsv" ] && plotted+=("$d/errors.tsv")
done
if [ ${#plotted[@]} -gt 0 ]; then
  "$python" - "$work/drift.png" "${plotted[@]}" <<'EOF' || echo "(no plot: matplotlib failed)"
import os, sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
figure, axes = plt.subplots(figsize=(7, 4.5), dpi=100)
for path in sys.argv[2:]:
    rows = [line.split("\t") for line in open(path).read().split("\n")[1:] if line]
    distance = [float(r[1]) for r in rows]
    error = [float(r[2]) for r in rows]
    label = os.path.basename(os.path.dirname(path)).split("-", 1)[1].replace("_", " ")
    axes.plot(distance, error, marker=".", label=label)
axes.set_xlabel("frames from the reference")
axes.set_ylabel("RMS corner error of edof's transform (px)")
axes.set_title("Registration error against focus distance")
axes.grid(alpha=0.3)
axes.legend()
figure.tight_layout()
figure.savefig(sys.argv[1])
EOF
  [ -f "$work/drift.png" ] && echo "plot: $work/drift.png"
fi
