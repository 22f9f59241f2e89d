#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages that edof needs: by default what building and
# running it takes; with --test also the tools of the tests and of CI.
# A no-op when everything is present; otherwise one `apt-get update` and a
# non-interactive install. --bench: what the benchmarks on realistic stacks
# use besides.
#   install-deps.sh [--test | --bench]
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libopencv-core-dev libopencv-imgcodecs-dev libopencv-imgproc-dev
  libhwy-dev
  libexiv2-dev zlib1g-dev                    # the command line's metadata
  libtiff-dev                                # the command line's TIFF reading
  libpng-dev libjpeg-dev                     # its PNG and JPEG reading
  libraw-dev liblcms2-dev                    # camera RAW frames, their profiles
  libcpp-httplib-dev                         # the review page's server
)
test_packages=(
  python3 python3-numpy                      # the Python module
  python3-dask python3-distributed python3-zarr python3-tifffile  # edof.dask
  libgtest-dev clang-format valgrind qemu-user
  python3-pytest python3-venv python3-setuptools python3-pip python3-wheel
  dpkg-dev file debhelper dh-python lintian
  groff-base util-linux                      # the command line's tests
  python3-skimage                            # photographs for rendered stacks
  python3-tqdm                               # edof.stack(progress=True)
  chromium chromium-driver python3-selenium  # the review page, in a browser
  python3-pil                                # its screenshots
)

bench_packages=(
  python3-skimage hugin-tools enfuse         # realistic stacks and their peers
  python3-matplotlib                         # the drift plot
  python3-pil time                           # enlarged stacks, peak memory
)

case "${1:-}" in
  "") ;;
  --test) packages+=("${test_packages[@]}") ;;
  --bench) packages+=("${bench_packages[@]}") ;;
  *) echo "usage: $0 [--test | --bench]" >&2; exit 2 ;;
esac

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
