#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds everything and runs all the tests.
# Extra arguments go to CMake's configure step; EDOF_BUILD_DIR picks the
# build directory (default: build); EDOF_CTEST_ARGS adds arguments to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
build=${EDOF_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DEDOF_WERROR=ON -DEDOF_BUILD_TESTS=ON "$@"
cmake --build "$build" -j"$(nproc)"
# shellcheck disable=SC2086
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" ${EDOF_CTEST_ARGS:-}
