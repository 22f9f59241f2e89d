# SPDX-License-Identifier: Apache-2.0
"""The Python binding: the library's values bit for bit, its checks of what
it is given, and its release of the GIL."""

import os
import subprocess
import sys
import tempfile
import threading

import numpy as np
import pytest

import edof

REFERENCE_TOOL = os.environ.get("EDOF_REFERENCE_TOOL")


def reference_map(image):
    """The C++ reference implementation's map of a C-contiguous image."""
    if not REFERENCE_TOOL:
        pytest.skip("EDOF_REFERENCE_TOOL is not set")
    image = np.ascontiguousarray(image)
    height, width = image.shape[:2]
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in.raw"), os.path.join(tmp, "out.raw")
        image.tofile(src)
        subprocess.run([REFERENCE_TOOL, str(width), str(height), str(3 * width), src, dst],
                       check=True)
        return np.fromfile(dst, dtype=np.float32).reshape(height, width)


def read_only(array):
    array.setflags(write=False)
    return array


def assert_same_bits(a, b):
    assert a.shape == b.shape
    assert np.array_equal(a.view(np.uint32), b.view(np.uint32))


def test_one_white_pixel():
    value = edof.focus_map(np.full((1, 1, 3), 255, np.uint8))
    assert value.dtype == np.float32 and value.shape == (1, 1)
    assert value[0, 0] == np.float32(np.float32(0.1111) * np.float64(np.float32(-2.6667)))
    assert abs(value[0, 0] + 0.29627037) < 1e-7


@pytest.mark.parametrize("shape", [(1, 1), (1, 37), (37, 1), (5, 3), (31, 17), (64, 129)])
def test_matches_the_reference_bit_for_bit(shape):
    rng = np.random.default_rng(shape[0] * 1000 + shape[1])
    image = rng.integers(0, 256, size=shape + (3,), dtype=np.uint8)
    assert_same_bits(edof.focus_map(image), reference_map(image))


def test_views_strided_or_not_give_the_same_values():
    rng = np.random.default_rng(7)
    big = rng.integers(0, 256, size=(80, 90, 3), dtype=np.uint8)
    want = reference_map(big[10:50, 5:40])
    views = {
        "row-strided view": big[10:50, 5:40],  # used in place
        "fortran order": np.asfortranarray(big[10:50, 5:40]),  # copied
        "channels apart": np.ascontiguousarray(np.moveaxis(big[10:50, 5:40], 2, 0)).transpose(1, 2, 0),
    }
    for name, view in views.items():
        got = edof.focus_map(view)
        assert np.array_equal(got.view(np.uint32), want.view(np.uint32)), name
    flipped = big[49:9:-1, 5:40]  # negative row stride: copied
    assert_same_bits(edof.focus_map(flipped), reference_map(flipped))


def test_out_is_filled_and_returned():
    image = np.full((6, 7, 3), 200, np.uint8)
    out = np.full((6, 7), np.nan, np.float32)
    result = edof.focus_map(image, out=out)
    assert result is out
    assert_same_bits(out, edof.focus_map(image))


@pytest.mark.parametrize(
    "image, error, says",
    [
        (np.zeros((4, 4, 3), np.float32), TypeError, "float32"),
        (np.zeros((4, 4, 3), np.uint16), TypeError, "uint16"),
        ([[[0, 0, 0]]], TypeError, "int64 (given a list)"),
        ("image", TypeError, "<U5 (given a str)"),
        (np.zeros((4, 4), np.uint8), ValueError, "(4, 4)"),
        (np.zeros((4, 4, 4), np.uint8), ValueError, "(4, 4, 4)"),
    ],
)
def test_wrong_images_are_refused_by_name(image, error, says):
    with pytest.raises(error, match=r".*" + __import__("re").escape(says)):
        edof.focus_map(image)


class _ArrayInterface:
    """An array-like that is not an ndarray: numpy reaches it through __array__."""

    def __init__(self, array):
        self._array = array

    def __array__(self, dtype=None):
        return self._array


def test_array_likes_give_the_ndarrays_values():
    image = np.random.default_rng(3).integers(0, 256, size=(9, 11, 3), dtype=np.uint8)
    want = reference_map(image)
    likes = {
        "list of row arrays": [row for row in image],
        "__array__": _ArrayInterface(image),
        "memoryview": memoryview(image.tobytes()).cast("B", shape=list(image.shape)),
    }
    for name, like in likes.items():
        got = edof.focus_map(like)
        assert np.array_equal(got.view(np.uint32), want.view(np.uint32)), name


def test_out_overlapping_the_image_is_refused():
    height, width = 6, 8
    buffer = np.zeros(3 * height * width + 4 * height * width + 8, np.uint8)
    image = buffer[: 3 * height * width].reshape(height, width, 3)
    # Starts inside the image's bytes (at byte 4, aligned for float32).
    out = buffer[4 : 4 + 4 * height * width].view(np.float32).reshape(height, width)
    with pytest.raises(ValueError, match="overlap"):
        edof.focus_map(image, out=out)
    # The same buffer, the map's bytes between the image's first and second
    # rows: within the image's bounds yet not sharing a byte, so it is used.
    row = 3 * width + 4 * height * width
    buffer = np.zeros(row * height, np.uint8)
    image = buffer.reshape(height, row)[:, : 3 * width].reshape(height, width, 3)
    image[...] = np.random.default_rng(4).integers(0, 256, size=image.shape, dtype=np.uint8)
    out = buffer[3 * width : row].view(np.float32).reshape(height, width)
    assert_same_bits(edof.focus_map(image, out=out), reference_map(image))


# In a child process, with no address space left beyond what it holds, the
# library cannot get its working storage: a wide image's rows need far more
# than the allocator keeps at hand.
_SHORT_OF_MEMORY = """
import resource, sys
import numpy as np
import edof

image = np.full((2, 40000, 3), 200, np.uint8)
out = np.empty((2, 40000), np.float32)
edof.focus_map(np.zeros((1, 1, 3), np.uint8))  # loads the library
pages = int(open("/proc/self/statm").read().split()[0])
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (pages * resource.getpagesize(), hard))
try:
    edof.focus_map(image, out=out)
    outcome = "returned"
except MemoryError as e:
    outcome = "MemoryError: " + str(e)
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(outcome)
"""


def test_no_storage_raises_memory_error():
    child = subprocess.run([sys.executable, "-c", _SHORT_OF_MEMORY], capture_output=True, text=True,
                           env=dict(os.environ), timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith("MemoryError:"), child.stdout
    assert "40000 x 2" in child.stdout and "working storage" in child.stdout


@pytest.mark.parametrize(
    "out, error, says",
    [
        (np.zeros((4, 5), np.float64), TypeError, "float64"),
        (np.zeros((5, 4), np.float32), ValueError, "(5, 4)"),
        (np.zeros((4, 10), np.float32)[:, ::2], ValueError, "C-contiguous"),
        ("out", TypeError, "str"),
        (np.zeros((4, 5), np.float32)[::-1], ValueError, "C-contiguous"),
        (read_only(np.zeros((4, 5), np.float32)), ValueError, "writeable"),
    ],
)
def test_wrong_outputs_are_refused_by_name(out, error, says):
    with pytest.raises(error, match=r".*" + __import__("re").escape(says)):
        edof.focus_map(np.zeros((4, 5, 3), np.uint8), out=out)


def test_the_call_releases_the_gil():
    # A thread counts while the main thread is inside the library. With a long
    # switch interval the main thread gives the GIL up only when it blocks, so
    # the count can advance during the call only if the call released it.
    image = np.random.default_rng(1).integers(0, 256, size=(2000, 2000, 3), dtype=np.uint8)
    out = np.empty((2000, 2000), np.float32)
    edof.library_path()  # loaded beforehand: loading may release the GIL itself
    count = [0]
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1

    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.2)
    thread = threading.Thread(target=counter)
    try:
        thread.start()
        before = count[0]
        edof.focus_map(image, out=out)
        advanced = count[0] - before
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
    assert advanced > 0


def test_threads_agree():
    image = np.random.default_rng(2).integers(0, 256, size=(300, 200, 3), dtype=np.uint8)
    want = edof.focus_map(image)
    results = [None] * 6

    def work(i):
        results[i] = edof.focus_map(image)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        assert_same_bits(r, want)


def test_library_is_found_and_versioned():
    assert os.path.basename(edof.library_path()).startswith("libedof.so")
    assert edof.__version__.count(".") == 2
