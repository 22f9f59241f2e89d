# SPDX-License-Identifier: Apache-2.0
"""edof.fuse: a stack's own index, transforms and gains give its composite
bit for bit (still, moved, matched; every kind of frame), also from the
files the command line wrote; an edited index takes the painted region from
its frame; frames are read only where named; bad arguments are refused."""

import json
import os
import subprocess

import numpy as np
import pytest
import tifffile

import edof
from stacks import LazyFrames, focus_stack

CLI = os.environ.get("EDOF_CLI")


def shifted(frames_wide, count, step):
    """Frame k a crop of the wide stack's frame k, `step` k pixels further right."""
    return np.stack([frames_wide[k, 10:90, 10 + step * k : 150 + step * k] for k in range(count)])


def darkened(frames, k, factor=0.7):
    out = frames.copy()
    out[k] = (out[k] * factor).round().astype(out.dtype)
    return out


def rgba16():
    frames = focus_stack(4, 45, 70, 4, np.uint16, seed=3, top=4095)
    frames[1, 10:20, 10:30] = 0  # no data there in frame 1
    return frames


WIDE = focus_stack(5, 100, 180, 3, np.uint8, seed=5, grain=2)

# name: (frames, stack options, moved, matched)
CASES = {
    "grey uint8": (lambda: focus_stack(4, 40, 60, 0, np.uint8, seed=1), {"align": None}, False, False),
    "RGB uint8": (lambda: focus_stack(6, 40, 60, 3, np.uint8, seed=2), {"align": None}, False, False),
    "RGBA 12-bit in uint16": (rgba16, {"align": None}, False, False),
    "still, matched": (lambda: darkened(focus_stack(5, 60, 80, 3, np.uint8, seed=4, grain=2), 2), {}, False, True),
    "moved": (lambda: shifted(WIDE, 5, 2), {"match": False}, True, False),
    "moved, matched": (lambda: darkened(shifted(WIDE, 5, 2), 3), {}, True, True),
}


@pytest.mark.parametrize("name", CASES)
def test_stack_result_fuses_into_its_composite(name):
    make, options, moved, matched = CASES[name]
    frames = make()
    result = edof.stack(frames, **options)
    if options.get("align", "similarity") is not None:
        identity = np.array([[1, 0, 0], [0, 1, 0]])
        assert any(not np.array_equal(t, identity) for t in result.transforms) == moved
    assert bool((result.gains != 1).any()) == matched
    got = edof.fuse(frames, result.index, result.transforms, result.gains, threads=3)
    assert got.dtype == result.composite.dtype and got.shape == result.composite.shape
    differ = np.argwhere((got != result.composite).reshape(got.shape[0], got.shape[1], -1).any(axis=2))
    assert len(differ) == 0, f"{len(differ)} pixels differ, the first at {tuple(differ[0])}"


def test_an_edited_index_takes_the_painted_frame():
    frames = focus_stack(6, 40, 60, 3, np.uint8, seed=2)
    result = edof.stack(frames, align=None)
    index = result.index.copy()
    index[5:25, 10:40] = 4
    got = edof.fuse(frames, index)
    assert np.array_equal(got[5:25, 10:40], frames[4, 5:25, 10:40])
    assert not np.array_equal(result.composite[5:25, 10:40], frames[4, 5:25, 10:40])
    outside = np.ones(index.shape, bool)
    outside[5:25, 10:40] = False
    assert np.array_equal(got[outside], result.composite[outside])
    # Where the named frame has no data (alpha 0), the pixel is 0.
    frames = rgba16()
    got = edof.fuse(frames, np.ones(frames.shape[1:3], np.uint16))
    assert not got[10:20, 10:30].any()
    assert np.array_equal(got[20:], frames[1, 20:])


def test_registered_frames_are_the_composites_pixels_where_chosen():
    """The pieces of a review in a notebook: each frame registered and
    matched is the composite wherever the stack chose it."""
    frames = darkened(shifted(WIDE, 5, 2), 3)
    result = edof.stack(frames)
    assert result.transforms is not None and (result.gains != 1).any()
    for k in range(len(frames)):
        frame = edof.registered_frame(frames, k, result.transforms, result.gains)
        chosen = result.index == k
        assert chosen.any()
        assert np.array_equal(frame[chosen], result.composite[chosen]), k
    assert np.array_equal(edof.registered_frame(frames, 2), frames[2])


def test_only_named_frames_are_read_once_in_order():
    frames = focus_stack(6, 30, 40, 3, np.uint8, seed=6)
    index = np.full((30, 40), 4, np.uint16)
    index[:, :10] = 1
    lazy = LazyFrames(frames)
    got = edof.fuse(lazy, index)
    assert lazy.asked == [0, 1, 4]  # frame 0 first tells the kind of the frames
    assert np.array_equal(got[:, :10], frames[1, :, :10])
    assert np.array_equal(got[:, 10:], frames[4, :, 10:])


def test_equals_the_command_lines_files(tmp_path):
    """The index, composite and registration that `edof stack` wrote."""
    if not CLI:
        pytest.skip("EDOF_CLI is not set")
    frames = darkened(shifted(WIDE, 5, 2), 3)
    paths = []
    for i, frame in enumerate(frames):
        paths.append(str(tmp_path / f"frame_{i}.tif"))
        tifffile.imwrite(paths[-1], frame)
    composite, depth, registration = (str(tmp_path / n) for n in ("c.tif", "d.tif", "t.json"))
    run = subprocess.run(
        [CLI, "stack", "--quiet", "-o", composite, "--depth", depth, "--transforms", registration, *paths],
        capture_output=True,
        text=True,
    )
    assert run.returncode == 0, run.stderr
    with open(registration, encoding="utf-8") as f:
        entries = json.load(f)["frames"]
    transforms = np.array([e["reference_to_frame"] for e in entries])
    gains = np.array([e["gain"] for e in entries])
    assert (gains != 1).any()
    got = edof.fuse(frames, tifffile.imread(depth), transforms, gains)
    assert np.array_equal(got, tifffile.imread(composite))


def test_bad_arguments_are_refused():
    frames = focus_stack(3, 20, 30, 3, np.uint8, seed=7)
    index = np.zeros((20, 30), np.uint16)
    beyond = index.copy()
    beyond[3, 4] = 3
    with pytest.raises(ValueError, match="index holds 3, but the frames are 0 to 2"):
        edof.fuse(frames, beyond)
    with pytest.raises(ValueError, match=r"index has shape \(20, 29\)"):
        edof.fuse(frames, index[:, 1:])
    with pytest.raises(TypeError, match="index must hold integers"):
        edof.fuse(frames, index.astype(np.float32))
    with pytest.raises(TypeError, match="an array or a sequence"):
        edof.fuse(iter(frames), index)
    with pytest.raises(ValueError, match=r"transforms must have shape \(3, 2, 3\)"):
        edof.fuse(frames, index, np.zeros((2, 2, 3)))
    with pytest.raises(ValueError, match=r"gains must have shape \(3, 3\)"):
        edof.fuse(frames, index, gains=np.ones((3, 4)))
    with pytest.raises(ValueError, match="frame 1: its transform maps the result onto a line"):
        flat = np.tile([[1.0, 0, 0], [0, 1, 0]], (3, 1, 1))
        flat[1] = 0
        edof.fuse(frames, index, flat)

    class Failing(LazyFrames):
        def __getitem__(self, i):
            if i == 2:
                raise KeyError("frame 2 is gone")
            return super().__getitem__(i)

    with pytest.raises(KeyError, match="frame 2 is gone"):
        edof.fuse(Failing(frames), np.full((20, 30), 2, np.uint16))
