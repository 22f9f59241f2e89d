# SPDX-License-Identifier: Apache-2.0
"""Synthetic focus stacks for the stacking tests: one textured scene, each
frame sharp where the scene's depth is near the frame's focus and blurred
the more the farther it is, as a camera stepping its focus sees it."""

import numpy as np


def _box_blur(plane, radius):
    """Mean over a (2 radius + 1)-pixel square, edges repeated."""
    if radius == 0:
        return plane
    padded = np.pad(plane, radius, mode="edge")
    size = 2 * radius + 1
    sums = np.cumsum(np.cumsum(padded, axis=0), axis=1)
    sums = np.pad(sums, ((1, 0), (1, 0)))
    box = sums[size:, size:] - sums[:-size, size:] - sums[size:, :-size] + sums[:-size, :-size]
    return box / (size * size)


def focus_stack(frames, height, width, channels=3, dtype=np.uint8, seed=0, top=None, grain=0):
    """A (frames, height, width[, channels]) stack; `channels` 0 for no
    channel axis; samples up to `top` (the dtype's maximum by default). The
    scene is noise, smoothed over `grain` pixels (coarser detail survives
    the small pyramids that registration works on)."""
    rng = np.random.default_rng(seed)
    top = np.iinfo(dtype).max if top is None else top
    scene = rng.random((height, width, max(channels, 1)))
    if grain:
        scene = np.stack([_box_blur(scene[..., c], grain) for c in range(scene.shape[2])], -1)
        scene = (scene - scene.min()) / (scene.max() - scene.min())
    # Depth rises from the left edge to the right one, with a bump.
    y, x = np.mgrid[0:height, 0:width]
    depth = (frames - 1) * (x / max(width - 1, 1) + 0.3 * np.exp(-((y - height / 2) ** 2) / (height + 1)))
    stack = np.empty((frames, height, width, max(channels, 1)))
    blurs = [np.stack([_box_blur(scene[..., c], r) for c in range(scene.shape[2])], -1) for r in range(4)]
    for k in range(frames):
        radius = np.clip(np.abs(depth - k).round().astype(int), 0, 3)
        for r in range(4):
            stack[k][radius == r] = blurs[r][radius == r]
    stack = (stack * top).round().astype(dtype)
    if channels == 4:
        stack[..., 3] = top
    return stack[..., 0] if channels == 0 else stack


class LazyFrames:
    """A sequence that makes each frame when asked, and counts the asking."""

    def __init__(self, frames):
        self._frames = frames
        self.asked = []

    def __len__(self):
        return len(self._frames)

    def __getitem__(self, i):
        self.asked.append(i)
        return self._frames[i].copy()
