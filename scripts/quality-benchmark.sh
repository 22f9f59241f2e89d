#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Composite quality and time of `edof stack` beside enfuse's focus-stacking
# recipe, on synthetic stacks with known truth (512x512, 6 frames): three
# scenes, each also with sensor noise. Needs enfuse (Debian package enfuse),
# which it installs if missing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
if ! command -v enfuse >/dev/null; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends enfuse
fi
build=${EDOF_BENCH_BUILD:-build-notests}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DEDOF_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target edof edof_cli edof_stack_tool >/dev/null

work=$build/quality
rm -rf "$work"
mkdir -p "$work"
psnr() { "$build"/edof_stack_tool quality "$1" "$2" | sed -n 's/^PSNR \([0-9.]*\) dB (oracle \([0-9.]*\).*/\1 \2/p'; }
seconds() {
  local s; s=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  awk -v a="$(date +%s.%N)" -v b="$s" "BEGIN { print a - b }"
}
recipe=(--exposure-weight=0 --saturation-weight=0 --contrast-weight=1 --hard-mask)

printf "%-14s %8s | %8s %7s | %8s %7s | %8s %7s | %7s %9s\n" stack oracle edof s \
  enfuse s "enfuse9" s "+dB" "to oracle"
for image in textured mixed; do
for scene in 0 1 2; do
  for noise in 0 2; do
    dir="$work/$image-scene$scene-noise$noise"
    mkdir -p "$dir"
    "$build"/edof_stack_tool make --out "$dir" --scene "$scene" --size 512x512 --frames 6 \
      --noise "$noise" --image "$image"
    t_edof=$(seconds "$build"/edof stack --quiet -o "$dir/edof.png" "$dir"/frame_*.png)
    t_enf=$(seconds enfuse "${recipe[@]}" -o "$dir/enfuse.tif" "$dir"/frame_*.png)
    t_enf9=$(seconds enfuse "${recipe[@]}" --contrast-window-size=9 -o "$dir/enfuse9.tif" "$dir"/frame_*.png)
    read -r p_edof p_oracle < <(psnr "$dir" "$dir/edof.png")
    read -r p_enf _ < <(psnr "$dir" "$dir/enfuse.tif")
    read -r p_enf9 _ < <(psnr "$dir" "$dir/enfuse9.tif")
    best_enf=$(awk -v a="$p_enf" -v b="$p_enf9" "BEGIN { print (a > b ? a : b) }")
    printf "%-14s %8.2f | %8.2f %7.3f | %8.2f %7.3f | %8.2f %7.3f | %+7.2f %+9.2f\n" \
      "${image:0:3} s$scene n$noise" "$p_oracle" "$p_edof" "$t_edof" "$p_enf" "$t_enf" \
      "$p_enf9" "$t_enf9" "$(awk -v a="$p_edof" -v b="$best_enf" "BEGIN { print a - b }")" \
      "$(awk -v a="$p_edof" -v b="$p_oracle" "BEGIN { print a - b }")"
  done
done
done
echo "PSNR in dB against the sharp source; times in seconds, whole runs (edof with all cores);"
echo "+dB: edof over the better enfuse run; to oracle: edof against the per-pixel nearest-depth frame."
