#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The pip route: a build installed into a temporary prefix stands for the
# system's libraries; the module is pip-installed, offline, into a virtual
# environment that sees Debian's packages, and run from there, finding the
# libraries once through the loader's search (LD_LIBRARY_PATH) and once
# through EDOF_LIBRARY and EDOF_STACK_LIBRARY.
#   pip_install.sh BUILD_DIR SOURCE_DIR PYTHON VERSION
set -euo pipefail
build=$1 source=$2 python=$3 version=$4
work=$(mktemp -d /tmp/edof-pip-XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(dirname "$(find "$work/prefix" -name libedof.so.1 | head -n 1)")
test -e "$libdir/libedofstack.so.1"
# pip builds from the tree it is given, here a copy of the sources, which
# must come out as it went in: setuptools' build/ and edof.egg-info go
# elsewhere.
mkdir "$work/src"
cp -r "$source/python" "$source/include" "$work/src/"
find "$work/src" -name __pycache__ -prune -exec rm -rf {} +
listing() { (cd "$work/src" && find . | sort); }
listing >"$work/before"
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-build-isolation --no-index --no-cache-dir "$work/src/python"
listing | diff "$work/before" - || { echo "pip install left files in the source tree (above)"; exit 1; }
cd "$work"  # no source tree on sys.path

check='
import importlib.resources, os, sys
import numpy as np
import edof
prefix, version = sys.argv[1], sys.argv[2]
assert edof.__file__.startswith(sys.prefix), edof.__file__
assert edof.__version__ == version, (edof.__version__, version)
assert importlib.resources.files("edof").joinpath("py.typed").is_file()
value = edof.focus_map(np.full((1, 1, 3), 255, np.uint8))[0, 0]
assert abs(value + 0.29627037) < 1e-7, value
frames = np.zeros((3, 20, 30), np.uint8)
frames[1, ::2, ::2] = 255  # detail only in frame 1
result = edof.stack(frames, align=None)
assert (result.index[5:15, 5:25] == 1).all() and result.composite.shape == (20, 30)
loaded = {line.split()[-1] for line in open("/proc/self/maps") if ".so" in line}
for name in ("libedof.so.1", "libedofstack.so.1"):
    where = [p for p in loaded if os.path.basename(p).startswith(name)]
    assert where and all(p.startswith(prefix) for p in where), (name, where)
# Named by their path, also when the loader found them by SONAME.
for path in (edof.library_path(), edof.stack_library_path()):
    assert path.startswith(prefix) and os.path.isfile(path), path
print("pip-installed edof", edof.__version__, "runs:", edof.library_path(), edof.stack_library_path())
'
echo "== through the loader's search"
LD_LIBRARY_PATH=$libdir EDOF_LIBRARY='' EDOF_STACK_LIBRARY='' \
  "$work/venv/bin/python" -c "$check" "$work/prefix" "$version"
echo "== through EDOF_LIBRARY and EDOF_STACK_LIBRARY"
env -u LD_LIBRARY_PATH EDOF_LIBRARY="$libdir/libedof.so.1" EDOF_STACK_LIBRARY="$libdir/libedofstack.so.1" \
  "$work/venv/bin/python" -c "$check" "$work/prefix" "$version"
echo "pip install: all passed"
