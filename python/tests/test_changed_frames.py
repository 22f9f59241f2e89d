# SPDX-License-Identifier: Apache-2.0
"""A sequence whose items change between reads is the caller's business,
but never a silent mix of two images: each frame read again is checked
against its first reading, and a changed one is refused by name."""

import numpy as np
import pytest

import edof
from stacks import focus_stack


class Frames:
    """A sequence that gives a new array at each read, `change` applied to
    frame `changed` once it has been read before."""

    def __init__(self, frames, changed=None, change=None):
        self._frames = frames
        self._changed, self._change = changed, change
        self.asked = []

    def __len__(self):
        return len(self._frames)

    def __getitem__(self, i):
        again = i in self.asked
        self.asked.append(i)
        frame = np.array(self._frames[i])
        if again and i == self._changed:
            self._change(frame, self._frames)
        return frame


def _shifted():
    wide = focus_stack(4, 100, 180, 3, np.uint8, seed=5, grain=2)
    return np.stack([wide[k, 10:90, 10 + 2 * k : 150 + 2 * k] for k in range(4)])


def _first_sample(frame, frames):
    frame.reshape(-1)[0] ^= 1


def _last_sample(frame, frames):
    frame.reshape(-1)[-1] ^= 1


def _another_frame(frame, frames):
    frame[...] = frames[0] if not np.array_equal(frame, frames[0]) else frames[1]


@pytest.mark.parametrize("change", [_first_sample, _last_sample, _another_frame])
@pytest.mark.parametrize(
    "frames, align",
    [(focus_stack(4, 48, 64, 3, np.uint8, seed=2), None), (_shifted(), "similarity")],
    ids=["fused again", "scored again"],
)
def test_a_frame_changed_between_reads_is_refused_by_name(frames, align, change):
    plain = Frames(frames)
    expected = edof.stack(plain, align=align)
    read_again = plain.asked[len(frames):]
    assert read_again, "the finish read no frame again"
    # The last frame read again, so that the others pass first.
    k = read_again[-1]
    with pytest.raises(ValueError, match=rf"^frame {k}: changed while stacking"):
        edof.stack(Frames(frames, k, change), align=align)
    # Left alone, new arrays with the same samples are the same frames.
    again = edof.stack(Frames(frames), align=align)
    assert np.array_equal(again.composite, expected.composite)
    assert np.array_equal(again.composite, edof.stack(frames, align=align).composite)
