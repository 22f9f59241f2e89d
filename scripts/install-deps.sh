#!/usr/bin/env bash
# Installs the Debian packages that building and testing edof need.
# A no-op when everything is present; otherwise one `apt-get update` and a
# non-interactive install.
set -euo pipefail

packages=(
  build-essential cmake pkg-config dpkg-dev file
  libopencv-core-dev libopencv-imgcodecs-dev libopencv-imgproc-dev
  libgtest-dev libhwy-dev
  clang-format valgrind qemu-user
  python3 python3-numpy python3-pytest
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
