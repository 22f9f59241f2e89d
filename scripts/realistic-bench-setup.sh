# SPDX-License-Identifier: Apache-2.0
# Sourced by the benchmarks on realistic stacks (alignment-benchmark.sh,
# realism-benchmark.sh) from the repository's root: installs what they use
# (scripts/install-deps.sh --bench), finds the photographs that
# python3-skimage ships, and builds edof and edof_realistic_stack in
# $EDOF_BENCH_BUILD (default build-notests, the build without the tests).
# Sets python, photos, build, tool, edof.
scripts/install-deps.sh --bench
# Debian's python3, which the packages above serve (a python3 earlier on
# PATH may lack them).
python=/usr/bin/python3
[ -x "$python" ] || python=python3
photos=$("$python" -c 'import os, skimage.data; print(os.path.dirname(skimage.data.__file__))' 2>/dev/null ||
  echo /usr/lib/python3/dist-packages/skimage/data)
build=${EDOF_BENCH_BUILD:-build-notests}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DEDOF_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target edof edofstack edof_cli edof_realistic_stack >/dev/null
tool=$build/tools/edof_realistic_stack
edof=$build/edof
