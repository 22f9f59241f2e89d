# SPDX-License-Identifier: Apache-2.0
"""edof.stack: the command line's result bit for bit, from every kind of
input; bounded memory for iterators; errors that name what was given."""

import gc
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import tracemalloc

import numpy as np
import pytest
import tifffile

import edof
from stacks import LazyFrames, focus_stack

CLI = os.environ.get("EDOF_CLI")


def run_cli(frames, directory, *options):
    """`edof stack` on `frames` written as TIFF files: (composite, index)."""
    if not CLI:
        pytest.skip("EDOF_CLI is not set")
    paths = []
    for i, frame in enumerate(frames):
        paths.append(os.path.join(directory, f"frame_{i:02d}.tif"))
        tifffile.imwrite(paths[-1], frame)
    composite = os.path.join(directory, "composite.tif")
    depth = os.path.join(directory, "depth.tif")
    run = subprocess.run([CLI, "stack", "--quiet", *options, "-o", composite, "--depth", depth, *paths],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    # The depth image holds the frame numbers, 16-bit.
    index = tifffile.imread(depth)
    assert index.dtype == np.uint16
    return tifffile.imread(composite), index


def assert_same_result(result, composite, index):
    assert result.composite.dtype == composite.dtype
    got = result.composite.reshape(composite.shape)
    differ = np.argwhere((got != composite).reshape(got.shape[0], got.shape[1], -1).any(axis=2))
    count = len(differ)
    assert count == 0, f"{count} composite pixels differ, the first at (row, column) {tuple(differ[0])}"
    assert result.index.dtype == np.uint16
    differ = np.argwhere(result.index != index)
    count = len(differ)
    assert count == 0, f"{count} index pixels differ, the first at (row, column) {tuple(differ[0])}"


# (frames, channels, dtype, top).
STACKS = {
    "grey uint8": (4, 0, np.uint8, None),
    "RGB uint8": (6, 3, np.uint8, None),
    "RGBA uint8": (4, 4, np.uint8, None),
    "RGB 12-bit in uint16": (4, 3, np.uint16, 4095),
    "grey uint16": (6, 0, np.uint16, None),
}


@pytest.mark.parametrize("name", STACKS)
def test_equals_the_command_line(name, tmp_path):
    n, channels, dtype, top = STACKS[name]
    frames = focus_stack(n, 45, 70, channels, dtype, seed=n + channels, top=top)
    if channels == 4:
        # No data there in frame 1. Colour 0 too: libtiff, under OpenCV's
        # decoder, premultiplies the colour by the alpha of a TIFF file.
        frames[1, 10:20, 10:30] = 0
    composite, index = run_cli(frames, tmp_path, "--window", "7", "--consistency", "5", "--no-align")
    result = edof.stack(frames, window=7, consistency=5, align=None)
    assert_same_result(result, composite, index)
    assert result.transforms is None
    assert result.covered == (0, 0, 70, 45)
    if channels == 4:
        assert not (result.index[10:20, 10:30] == 1).any()


def test_linear_light_equals_the_command_line(tmp_path):
    # uint16 frames of linear light, scored through the sRGB curve as
    # --linear-light scores them.
    frames = focus_stack(4, 45, 70, 3, np.uint16, seed=3)
    composite, index = run_cli(frames, tmp_path, "--no-align", "--linear-light")
    result = edof.stack(frames, align=None, linear_light=True)
    assert_same_result(result, composite, index)
    with pytest.raises(TypeError, match="linear_light must be a bool"):
        edof.stack(frames, align=None, linear_light=1)


def test_aligned_equals_the_command_line(tmp_path):
    # Each frame a crop of a larger stack, a few pixels further right.
    wide = focus_stack(4, 100, 180, 3, np.uint8, seed=5, grain=2)
    frames = np.stack([wide[k, 10:90, 10 + 2 * k : 150 + 2 * k] for k in range(4)])
    composite, index = run_cli(frames, tmp_path, "--align", "similarity")
    result = edof.stack(frames, align="similarity")
    assert_same_result(result, composite, index)
    assert result.transforms.shape == (4, 2, 3) and result.transforms.dtype == np.float64
    assert np.array_equal(result.transforms[result.reference], [[1, 0, 0], [0, 1, 0]])
    # Frame k shows the scene 2 k pixels to the left of frame 0: a pixel x of
    # the reference geometry is at x - 2 (k - reference) in frame k.
    for k in range(4):
        shift = -2.0 * (k - result.reference)
        assert np.allclose(result.transforms[k], [[1, 0, shift], [0, 1, 0]], atol=0.1), (k, result.transforms[k])


def test_every_kind_of_input_gives_the_same_result():
    frames = focus_stack(5, 40, 60, 3, np.uint8, seed=1)
    want = edof.stack(frames, align=None)
    strided = np.zeros((5, 50, 70, 3), np.uint8)
    strided[:, 5:45, 5:65] = frames
    lazy = LazyFrames(frames)
    kinds = {
        "list": list(frames),
        "tuple": tuple(frames),
        "generator": (frame.copy() for frame in frames),
        "lazy sequence": lazy,
        "strided views": [frame for frame in strided[:, 5:45, 5:65]],
        "fortran order": [np.asfortranarray(frame) for frame in frames],
        "channels apart": np.ascontiguousarray(np.moveaxis(frames, 3, 0)).transpose(1, 2, 3, 0),
    }
    for name, given in kinds.items():
        got = edof.stack(given, align=None)
        assert np.array_equal(got.composite, want.composite), name
        assert np.array_equal(got.index, want.index), name
    # The consistency filter moved pixels: the engine asked for frames again.
    assert len(lazy.asked) > len(frames)
    # Grey as (H, W) or (H, W, 1): the same choice, the composite's own shape.
    grey = frames[..., 1]
    flat, deep = edof.stack(grey, align=None), edof.stack(grey[..., None], align=None)
    assert flat.composite.shape == (40, 60) and deep.composite.shape == (40, 60, 1)
    assert np.array_equal(flat.index, deep.index)
    assert np.array_equal(flat.composite, deep.composite[..., 0])
    # uint16 in either byte order.
    wide = focus_stack(4, 30, 40, 3, np.uint16, seed=2, top=1000)
    native = edof.stack(wide, align=None)
    swapped = edof.stack(wide.astype(wide.dtype.newbyteorder()), align=None)
    assert np.array_equal(native.composite, swapped.composite) and native.composite.dtype == np.uint16


def test_threads_do_not_change_the_result():
    frames = focus_stack(6, 64, 96, 3, np.uint8, seed=3)
    one = edof.stack(frames, align=None, threads=1)
    many = edof.stack(frames, align=None, threads=5)
    assert np.array_equal(one.composite, many.composite) and np.array_equal(one.index, many.index)


# (reference given, the frame it names) of a 4-frame stack.
REFERENCES = [(0, 0), (2, 2), (-1, 3), (-2, 2), (-4, 0)]


@pytest.mark.parametrize("given, frame", REFERENCES)
def test_a_negative_reference_counts_from_the_end(given, frame):
    frames = focus_stack(4, 40, 60, 3, np.uint8, seed=6)
    want = edof.stack(frames, reference=frame)
    assert want.reference == frame
    kinds = {
        "array": frames,
        "list": list(frames),
        "generator": (f.copy() for f in frames),
    }
    for name, given_frames in kinds.items():
        got = edof.stack(given_frames, reference=given)
        assert got.reference == frame, name
        assert np.array_equal(got.composite, want.composite), name
        assert np.array_equal(got.index, want.index), name
        assert np.array_equal(got.transforms, want.transforms), name


@pytest.mark.parametrize("align", [None, "similarity", "affine"])
def test_a_single_frame_is_its_own_composite_as_on_the_command_line(align, tmp_path):
    frame = focus_stack(1, 40, 60, 3, np.uint8, seed=7)[0]
    for given in (frame[None], [frame], iter([frame])):
        result = edof.stack(given, align=align)
        assert np.array_equal(result.composite, frame)
        assert not result.index.any() and result.reference == 0
    if not CLI:
        pytest.skip("EDOF_CLI is not set")
    path, composite, depth = (os.path.join(tmp_path, name) for name in ("frame.tif", "composite.tif", "depth.tif"))
    tifffile.imwrite(path, frame)
    options = ["--no-align"] if align is None else ["--align", align]
    run = subprocess.run([CLI, "stack", "--quiet", *options, "-o", composite, "--depth", depth, path],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert np.array_equal(tifffile.imread(composite), frame)
    assert not tifffile.imread(depth).any()


def test_the_threads_cap_is_exported():
    assert edof.MAX_THREADS == 1024


@pytest.mark.parametrize("kind", ["generator", "lazy sequence"])
def test_frames_taken_one_at_a_time_keep_memory_bounded(kind, tmp_path, monkeypatch):
    # 24 frames of 768 KiB made as they are asked for: the module may hold
    # a few at a time, never the stack. numpy's arrays are traced.
    n, shape = 24, (512, 512, 3)
    frame_bytes = int(np.prod(shape))

    def make(i):
        return np.full(shape, 0, np.uint8) + np.uint8(i)  # detail-free, cheap

    class Made:
        def __len__(self):
            return n

        def __getitem__(self, i):
            return make(i)

    frames = (make(i) for i in range(n)) if kind == "generator" else Made()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    gc.collect()
    tracemalloc.start()
    try:
        result = edof.stack(frames, align=None, consistency=1)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # The composite and index (1.75 frames) plus at most four frames.
    assert peak < 6 * frame_bytes, f"peak {peak / frame_bytes:.1f} frames"
    assert result.composite.shape == shape
    assert os.listdir(tmp_path) == []  # the spool left nothing behind


# A child whose generator never ends: the spool grows until it is killed.
_ENDLESS = """
import itertools, sys
import numpy as np
import edof
frames = (np.full((200, 200, 3), i % 256, np.uint8) for i in itertools.count())
edof.stack(frames, align=None)
"""


def test_the_spool_leaves_nothing_behind_even_when_killed(tmp_path):
    child = subprocess.Popen([sys.executable, "-c", _ENDLESS], env=dict(os.environ, TMPDIR=str(tmp_path)),
                             stderr=subprocess.PIPE)
    fds = f"/proc/{child.pid}/fd"

    def spooling():
        # The spool is open in TMPDIR (unnamed: "#123 (deleted)") and holds
        # a few frames.
        for fd in os.listdir(fds):
            try:
                if os.readlink(os.path.join(fds, fd)).startswith(str(tmp_path) + "/") and \
                        os.stat(os.path.join(fds, fd)).st_size > 10 * 200 * 200 * 3:
                    return True
            except OSError:
                pass
        return False

    try:
        for _ in range(6000):
            if spooling() or child.poll() is not None:
                break
            time.sleep(0.01)
        assert spooling(), child.stderr.read() if child.poll() is not None else "no spool appeared"
    finally:
        child.kill()
        child.wait()
        child.stderr.close()
    assert child.returncode == -signal.SIGKILL
    assert os.listdir(tmp_path) == []


# A child process whose files may not grow past 64 KiB: the frames of an
# iterator cannot all be kept for the finish.
_FULL_DISK = """
import resource, signal, sys
import numpy as np
import edof
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (65536, resource.RLIM_INFINITY))
frames = (np.full((100, 100, 3), i, np.uint8) for i in range(10))
try:
    edof.stack(frames, align=None)
except OSError as e:
    print("OSError:", e)
"""


def test_a_full_disk_fails_with_the_frame_and_the_cause():
    child = subprocess.run([sys.executable, "-c", _FULL_DISK], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert re.match(r"OSError: .*frame \d: cannot keep it in a temporary file .*: File too large", child.stdout), child.stdout


class Failure(Exception):
    pass


def test_an_exception_from_the_frames_propagates_unchanged():
    def frames():
        yield np.zeros((20, 20), np.uint8)
        raise Failure("camera unplugged")

    with pytest.raises(Failure, match="camera unplugged"):
        edof.stack(frames(), align=None)

    class Fails(LazyFrames):
        def __getitem__(self, i):
            if len(self.asked) >= len(self):  # again, during the finish
                raise Failure("file gone")
            return super().__getitem__(i)

    with pytest.raises(Failure, match="file gone"):
        edof.stack(Fails(focus_stack(4, 40, 60, 3, np.uint8)), align=None)


def test_a_frame_that_changes_before_the_finish_is_refused():
    class Shrinks(LazyFrames):
        def __getitem__(self, i):
            frame = super().__getitem__(i)
            return frame[:-1] if len(self.asked) > len(self) else frame

    with pytest.raises(ValueError, match=r"frame \d+ changed"):
        edof.stack(Shrinks(focus_stack(4, 40, 60, 3, np.uint8)), align=None)


def _exposed(frame, light):
    """An sRGB-encoded uint8 frame whose light is multiplied by `light`."""
    e = frame / 255.0
    linear = np.where(e <= 0.04045, e / 12.92, ((e + 0.055) / 1.055) ** 2.4) * light
    encoded = np.where(linear <= 0.0031308, 12.92 * linear, 1.055 * np.minimum(linear, 1) ** (1 / 2.4) - 0.055)
    return np.round(encoded * 255).astype(np.uint8)


def test_flicker_is_matched_unless_match_is_false():
    frames = focus_stack(5, 240, 320, 3, np.uint8, seed=4, grain=8)
    light = np.array([0.75, 0.8, 0.85])  # less light, a bluish cast: red first
    frames[3] = _exposed(frames[3], light)
    matched = edof.stack(frames, align=None)
    assert matched.gains.shape == (5, 3) and matched.gains.dtype == np.float64
    # The reference keeps exactly 1; the stack flickers, so every other frame
    # is matched too, with gains near 1.
    assert np.array_equal(matched.gains[0], np.ones(3))
    np.testing.assert_allclose(np.delete(matched.gains, 3, axis=0), 1, rtol=0.03)
    np.testing.assert_allclose(matched.gains[3], 1 / light, rtol=0.03)
    plain = edof.stack(frames, align=None, match=False)
    assert np.array_equal(plain.gains, np.ones((5, 3)))
    assert not np.array_equal(plain.composite, matched.composite)
    grey = edof.stack(frames[..., 0], align=None, match=False)
    assert grey.gains.shape == (5, 1)


def test_frames_too_small_to_register_are_stacked_with_a_warning():
    frames = np.random.default_rng(3).integers(0, 256, (3, 8, 9, 3), dtype=np.uint8)
    with pytest.warns(RuntimeWarning, match="too small to register"):
        aligned = edof.stack(frames)
    assert np.array_equal(aligned.composite, edof.stack(frames, align=None).composite)


def test_strict_align_fails_on_frames_that_cannot_be_registered():
    tiny = np.random.default_rng(3).integers(0, 256, (3, 8, 9, 3), dtype=np.uint8)
    with pytest.raises(RuntimeError, match=r"^frame 0: too small to register \(9x8, at least 33 pixels a side\)$"):
        edof.stack(tiny, strict_align=True)
    frames = focus_stack(3, 100, 180, 3, np.uint8, seed=5, grain=2)
    frames[1] = 0  # no detail to register on
    with pytest.warns(RuntimeWarning, match="frame 1: no detail to register on, kept as it is"):
        kept = edof.stack(frames)
    assert np.array_equal(kept.transforms[1], np.eye(2, 3))
    with pytest.raises(RuntimeError, match=r"^frame 1: no detail to register on$"):
        edof.stack(frames, strict_align=True)
    with pytest.raises(TypeError, match="strict_align must be a bool"):
        edof.stack(frames, strict_align=1)
    # A single frame needs no registration, however small.
    with pytest.warns(RuntimeWarning, match="too small to register"):
        single = edof.stack(tiny[:1], strict_align=True)
    assert np.array_equal(single.composite, tiny[0])


def test_stack_library_is_found():
    assert os.path.basename(edof.stack_library_path()).startswith("libedofstack.so")
