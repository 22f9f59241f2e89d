# SPDX-License-Identifier: Apache-2.0
"""edof.disagreement: high where two frames far apart in the stack are both
sharp and unlike each other, low where one frame alone is sharp; the same
for a sequence read frame by frame, each once, as for an array; bad
arguments refused as fuse refuses them."""

import numpy as np
import pytest

import edof
from stacks import LazyFrames

SQUARE = (slice(24, 56), slice(32, 64))  # rows, columns
INSIDE = (slice(31, 49), slice(39, 57))  # away from its edge by the window


def blurred(image, passes=4):
    """A box blur of 5 x 5, `passes` times, the border repeated."""
    out = image.astype(np.float64)
    for _ in range(passes):
        for axis in (0, 1):
            padded = np.pad(out, [(2, 2) if a == axis else (0, 0) for a in range(out.ndim)], mode="edge")
            out = sum(np.take(padded, range(k, k + out.shape[axis]), axis=axis) for k in range(5)) / 5
    return out


def two_layer_stack():
    """Frames 0 and 4 sharp in the square, each with a texture of its own;
    frame 2 alone sharp everywhere else."""
    random = np.random.default_rng(11)
    background, near, far = (random.integers(0, 256, (80, 96, 3)).astype(np.float64) for _ in range(3))
    frames = []
    for k in range(5):
        frame = background.copy() if k == 2 else blurred(background)
        frame[SQUARE] = (near if k == 0 else far if k == 4 else blurred(near))[SQUARE]
        frames.append(np.clip(frame.round(), 0, 255).astype(np.uint8))
    return np.stack(frames)


def test_hot_where_two_far_frames_are_sharp():
    frames = two_layer_stack()
    result = edof.stack(frames, align=None)
    assert set(np.unique(result.index[INSIDE])) <= {0, 4}
    contested = edof.disagreement(frames, result.index, result.transforms, result.gains, threads=3)
    assert contested.dtype == np.uint8 and contested.shape == frames.shape[1:3]
    assert contested[INSIDE].mean() > 150
    outside = np.ones(contested.shape, bool)
    outside[17:63, 25:71] = False
    assert contested[outside].mean() < 40
    lazy = LazyFrames(frames)
    assert np.array_equal(edof.disagreement(lazy, result.index, threads=1), contested)
    assert lazy.asked == [0, 0, 1, 2, 3, 4]  # frame 0 for the kind, then each once


def test_bad_arguments_are_refused():
    frames = two_layer_stack()
    index = np.full(frames.shape[1:3], 2, np.uint16)
    with pytest.raises(TypeError, match="sequence"):
        edof.disagreement(iter(frames), index)
    with pytest.raises(ValueError, match="frames are 0 to 4"):
        edof.disagreement(frames, index + 3)
    with pytest.raises(ValueError, match="shape"):
        edof.disagreement(frames, index[:, :10])
    with pytest.raises(ValueError, match="window 12"):
        edof.disagreement(frames, index, window=12)
    with pytest.raises(ValueError, match="transforms must have shape"):
        edof.disagreement(frames, index, np.zeros((2, 2, 3)))
