# SPDX-License-Identifier: Apache-2.0
"""edof.stack with the libedof that EDOF_LIBRARY names: the engine takes that
library's focus map and opens no libedof of its own, so that the process
holds one copy, the one chosen."""

import os
import shutil
import subprocess
import sys

import edof

_STACK_AND_LIST = r"""
import numpy as np, edof
rng = np.random.default_rng(3)
frames = rng.integers(0, 256, size=(2, 16, 16, 3), dtype=np.uint8)
edof.stack(frames, align=None)
with open("/proc/self/maps") as maps:
    paths = {line.split()[-1] for line in maps if "/libedof.so" in line}
print("\n".join(sorted(os.path.realpath(p) for p in paths)))
"""


def test_the_chosen_libedof_is_the_only_one_loaded(tmp_path):
    built = os.path.realpath(edof.library_path())
    chosen = tmp_path / "libedof.so.1"
    shutil.copyfile(built, chosen)
    for library, expected in (("", built), (str(chosen), str(chosen))):
        env = dict(os.environ, EDOF_LIBRARY=library)
        child = subprocess.run([sys.executable, "-c", "import os\n" + _STACK_AND_LIST],
                               capture_output=True, text=True, env=env, timeout=120)
        assert child.returncode == 0, child.stderr
        assert child.stdout.split() == [os.path.realpath(expected)], (library, child.stdout)
