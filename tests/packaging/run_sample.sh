#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A newcomer's first run, in a copy of the source tree: scripts/run-sample.sh
# builds, stacks the sample and says how to reach the program and its
# manual; that way, `man edof` shows the page it built.
#   run_sample.sh SOURCE_DIR
set -euo pipefail
source=$1
work=$(mktemp -d /tmp/edof-sample-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/edof"
(cd "$source" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf -) | tar -C "$work/edof" -xf -
cd "$work/edof"
said=$(scripts/run-sample.sh 2>&1) || { echo "$said"; echo "FAILED: run-sample.sh"; exit 1; }
echo "$said" | tail -n 4
test -s build-notests/sample-out/fused.png
# What it says to do, done: the build directory on PATH.
dir=$(sed -n 's/^the program and its manual: PATH="\([^:]*\):.*/\1/p' <<<"$said")
[ -n "$dir" ] || { echo "FAILED: run-sample.sh does not say where the manual is"; exit 1; }
export PATH="$dir:$PATH"
[ "$(command -v edof)" = "$work/edof/build-notests/edof" ] || { echo "FAILED: edof is $(command -v edof)"; exit 1; }
if ! command -v man >/dev/null; then
  echo "skipped the manual: man is not installed"
  exit 77
fi
[ "$(man -w edof)" = "$work/edof/build-notests/man/man1/edof.1" ] || { echo "FAILED: man finds $(man -w edof)"; exit 1; }
MANPAGER=cat MANWIDTH=80 man edof 2>/dev/null | grep -q 'edof stack' || { echo "FAILED: man edof shows no synopsis"; exit 1; }
echo "run-sample: man edof shows the page built"
