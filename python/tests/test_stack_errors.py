# SPDX-License-Identifier: Apache-2.0
"""edof.stack: wrong input refused by name, and a stack larger than the
memory refused before any work (in a child under an address-space cap of
its own)."""

import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import edof

GOOD = np.zeros((3, 8, 9), np.uint8)


@pytest.mark.parametrize(
    "frames, options, error, says",
    [
        (
            GOOD.astype(np.float32),
            {},
            TypeError,
            "frame 0 must have dtype uint8 or uint16, not float32 (floats in [0, 1]: skimage.util.img_as_uint(frame)",
        ),
        ([[[1, 2], [3, 4]]], {}, TypeError, "not int64 (given a list)"),
        (np.zeros((3, 8, 9, 2), np.uint8), {}, ValueError, "not (8, 9, 2)"),
        (np.zeros((8, 9), np.uint8), {}, ValueError, "not (8, 9)"),
        ([GOOD[0], GOOD[1, :7]], {}, ValueError, "frame 1 is uint8 (7, 9), unlike frame 0 (uint8 (8, 9))"),
        ([GOOD[0], GOOD[1].astype(np.uint16)], {}, ValueError, "frame 1 is uint16"),
        ([np.zeros((0, 9), np.uint8)], {}, ValueError, "frame 0 has no pixels"),
        ([], {}, ValueError, "frames is empty"),
        (iter([]), {}, ValueError, "frames is empty"),
        ("frames", {}, TypeError, "not str"),
        (7, {}, TypeError, "not int"),
        (GOOD, {"align": "rigid"}, ValueError, "not 'rigid'"),
        (GOOD, {"window": 13.0}, TypeError, "window must be an int, not float"),
        (GOOD, {"threads": "4"}, TypeError, "threads must be an int, not str"),
        (GOOD, {"consistency": 2**40}, ValueError, "consistency must be from"),
        (GOOD, {"memory_limit": -1}, ValueError, "memory_limit must be from 0"),
        (GOOD, {"match": 1}, TypeError, "match must be a bool, not int"),
        (GOOD, {"window": 4}, ValueError, "window"),
        (GOOD, {"consistency": 0}, ValueError, "consistency"),
        (GOOD, {"reference": 3}, ValueError, "reference 3 is outside the stack of 3 frames (from -3 to 2)"),
        (GOOD, {"reference": -4}, ValueError, "reference -4 is outside the stack of 3 frames (from -3 to 2)"),
        (list(GOOD), {"reference": -4}, ValueError, "reference -4 is outside the stack of 3 frames"),
        (iter(GOOD), {"reference": -4}, ValueError, "reference -4 is outside the stack of 3 frames"),
        (iter(GOOD), {"reference": 3}, ValueError, "reference 3 is outside the stack of 3 frames"),
        (GOOD, {"reference": 70000}, ValueError, "reference 70000 is outside any stack (at most 65535 frames)"),
        (GOOD, {"reference": 1.0}, TypeError, "reference must be an int, not float"),
        (GOOD, {"threads": 100000}, ValueError, "threads must be from 0 to 1024, not 100000"),
        (GOOD, {"threads": -1}, ValueError, "threads must be from 0 to 1024, not -1"),
        (GOOD, {"memory_limit": 1}, MemoryError, ""),
    ],
)
def test_wrong_input_is_refused_by_name(frames, options, error, says):
    options.setdefault("align", None)
    with pytest.raises(error, match=re.escape(says)):
        edof.stack(frames, **options)


# In a child process whose address space is capped at what it holds plus
# 512 MiB, so that nothing here reaches the machine's memory: the frames are
# made before (mapped, never touched), then the stack is tried. The threads
# share two allocator arenas, as the command line has them under such a
# cap: an arena of each thread's own would reserve 64 MiB of it.
_UNDER_A_CAP = """
import json, resource, sys
import numpy as np
import edof

side, count, options = json.loads(sys.argv[1])
frames = [np.zeros((side, side, 3), np.uint8)] * count
edof.stack_library_path()  # loads the engine
pages = int(open("/proc/self/statm").read().split()[0])
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (pages * resource.getpagesize() + (512 << 20), hard))
try:
    edof.stack(frames, **options)
    print("returned")
except MemoryError as e:
    print("MemoryError: " + str(e))
"""


@pytest.mark.parametrize(
    "side, count, options, says",
    [
        # By default the limit is what the process can still take.
        (40000, 3, {}, r"MemoryError: frame 0: the stack needs about \d+\.\d MiB for frames of 40000x40000, "
         r"\d+\.\d MiB available"),
        (40000, 3, {"align": None, "match": False}, r"MemoryError: frame 0: the stack needs about "),
        # A limit given replaces it.
        (40000, 3, {"memory_limit": 1 << 30}, r"MemoryError: frame 0: the stack needs about \d+\.\d MiB for frames "
         r"of 40000x40000, more than its memory limit of 1024\.0 MiB"),
        (2000, 3, {"memory_limit": 50 << 20}, r"MemoryError: frame 0: .* more than its memory limit of 50\.0 MiB"),
        # What fits is stacked.
        (300, 3, {"threads": 2}, r"returned"),
    ],
)
def test_a_stack_larger_than_the_memory_fails_before_any_work(side, count, options, says):
    child = subprocess.run([sys.executable, "-c", _UNDER_A_CAP, json.dumps([side, count, options])],
                           capture_output=True, text=True, env=dict(os.environ, MALLOC_ARENA_MAX="2"), timeout=120)
    assert child.returncode == 0, child.stderr
    assert re.fullmatch(says + r".*\n", child.stdout, re.S), child.stdout
