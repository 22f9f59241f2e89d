# SPDX-License-Identifier: Apache-2.0
"""The ctypes copy of edof_stack.h's structures and constants (edof._engine)
against the header as the C compiler lays it out: every field's name, order,
offset and size, each structure's size, and the constants the module uses."""

import ctypes
import json
import os
import subprocess

import pytest

from edof import _engine

LAYOUT_TOOL = os.environ.get("EDOF_STACK_LAYOUT_TOOL")


@pytest.fixture(scope="module")
def header():
    """What stack_layout_tool prints: the structures and constants as compiled."""
    if not LAYOUT_TOOL:
        pytest.skip("EDOF_STACK_LAYOUT_TOOL is not set")
    run = subprocess.run([LAYOUT_TOOL], capture_output=True, text=True, check=True)
    return json.loads(run.stdout)


@pytest.mark.parametrize(
    "name, structure",
    [
        ("EdofStackOptions", _engine._Options),
        ("EdofFrame", _engine._Frame),
        ("EdofStackResult", _engine._Result),
    ],
)
def test_structures_match_the_header(header, name, structure):
    compiled = header["structures"][name]
    copied = [
        (field, getattr(structure, field).offset, getattr(structure, field).size)
        for field, _ in structure._fields_
    ]
    assert copied == [tuple(f) for f in compiled["fields"]], name
    assert ctypes.sizeof(structure) == compiled["size"], name


def test_transforms_are_read_as_the_header_lays_them_out(header):
    # The module reads a result's transforms as a flat array of doubles:
    # to_frame, corner_motion, then the gains at _GAINS.
    compiled = header["structures"]["EdofTransform"]
    double = ctypes.sizeof(ctypes.c_double)
    assert compiled["size"] == _engine._TRANSFORM_DOUBLES * double
    fields = {name: (offset, size) for name, offset, size in compiled["fields"]}
    assert fields["to_frame"] == (0, 6 * double)
    assert fields["corner_motion"] == (6 * double, 4 * double)
    assert fields["gain"] == (_engine._GAINS.start * double, (_engine._GAINS.stop - _engine._GAINS.start) * double)


def test_constants_match_the_header(header):
    constants = header["constants"]
    assert _engine.MAX_FRAMES == constants["EDOF_STACK_MAX_FRAMES"]
    assert _engine._INVALID_ARGUMENT == constants["EDOF_STACK_INVALID_ARGUMENT"]
    assert _engine._MISMATCH == constants["EDOF_STACK_MISMATCH"]
    assert _engine._NO_MEMORY == constants["EDOF_STACK_NO_MEMORY"]
    # A size_t, printed as a long long: (size_t)-1 reads -1.
    size_bits = 8 * ctypes.sizeof(ctypes.c_size_t)
    assert _engine._MEMORY_AVAILABLE == constants["EDOF_STACK_MEMORY_AVAILABLE"] % 2**size_bits
    assert _engine._ALIGNMENTS == {
        None: constants["EDOF_ALIGN_NONE"],
        "similarity": constants["EDOF_ALIGN_SIMILARITY"],
        "affine": constants["EDOF_ALIGN_AFFINE"],
    }
    assert _engine._LAYOUT_RGB == constants["EDOF_LAYOUT_RGB"]
