# SPDX-License-Identifier: Apache-2.0
"""edof.dask on a real dask.distributed cluster of worker processes: the
in-memory calls' results bit for bit whatever the chunking, and stacks read
lazily from zarr and from multi-page TIFF files."""

import logging
import pickle

import dask.array as da
import distributed
import numpy as np
import pytest
import tifffile
import zarr

import edof
import edof.dask
from stacks import focus_stack


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=logging.ERROR
    ) as cluster, distributed.Client(cluster) as client:
        yield client


def compute(client, *arrays):
    return client.compute(list(arrays), sync=True)


def same_bits(a, b):
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a.view(np.uint8), b.view(np.uint8))


@pytest.mark.parametrize(
    "shape, chunks",
    [
        ((12, 9, 3), (1, 1, 3)),  # chunks narrower than the halo of 2
        ((37, 53, 3), (5, 7, 3)),  # uneven last chunks
        ((37, 53, 3), ((3, 30, 4), (50, 3), (1, 2))),  # split channels too
        ((37, 53, 3), (37, 53, 3)),  # one chunk
    ],
)
def test_focus_map_equals_in_memory(client, shape, chunks):
    image = np.random.default_rng(shape[0]).integers(0, 256, size=shape, dtype=np.uint8)
    (got,) = compute(client, edof.dask.focus_map(da.from_array(image, chunks=chunks)))
    assert same_bits(got, edof.focus_map(image))


def _dark_left(stack):
    """A darker left half: tiles there, halo and all, use a smaller range than
    the stack."""
    stack[:, :, : stack.shape[2] // 2] //= 10
    return stack


def _bright_hole(stack):
    """A no-data pixel brighter than the rest, which the range leaves out."""
    stack[2, 30, 30] = (65535, 65535, 65535, 0)
    return stack


def _holes(stack):
    """No data (alpha 0) in part of frame 1."""
    stack[1, 5:15, 20:40, 3] = 0
    return stack


STACKS = {
    # name: (stack, chunks, options)
    "RGB uint8, chunks under the halo, frames split": (
        focus_stack(5, 40, 50, 3, np.uint8, seed=1),
        (2, 7, 9, 3),
        {},
    ),
    "grey uint16 12-bit, uneven chunks, dark tiles": (
        _dark_left(focus_stack(4, 45, 64, 0, np.uint16, seed=2, top=4095)),
        ((4,), (20, 20, 5), (13, 25, 26)),
        {},
    ),
    "RGBA uint8 with no-data holes, channels split": (
        _holes(focus_stack(4, 33, 47, 4, np.uint8, seed=3)),
        (4, 16, 16, 2),
        {"window": 5, "consistency": 3},
    ),
    "RGBA uint16, the brightest sample where there is no data": (
        _bright_hole(_dark_left(focus_stack(4, 40, 64, 4, np.uint16, seed=5, top=3000))),
        (4, 15, 10, 4),
        {},
    ),
    "RGB uint16 full range, small window": (
        focus_stack(3, 30, 41, 3, np.uint16, seed=4),
        (3, 6, 10, 3),
        {"window": 3, "consistency": 1},
    ),
}


@pytest.mark.parametrize("name", STACKS)
def test_stack_equals_in_memory(client, name):
    stack, chunks, options = STACKS[name]
    result = edof.dask.stack(da.from_array(stack, chunks=chunks), **options)
    composite, index = compute(client, result.composite, result.index)
    want = edof.stack(stack, align=None, **options)
    assert same_bits(composite, want.composite)
    assert same_bits(index, want.index)


def test_zarr_and_tiff_are_read_lazily(client, tmp_path):
    stack = focus_stack(4, 64, 96, 3, np.uint8, seed=6)
    want = edof.stack(stack, align=None)

    store = zarr.open(str(tmp_path / "stack.zarr"), mode="w", shape=stack.shape, chunks=(1, 32, 32, 3), dtype=stack.dtype)
    for k in range(stack.shape[0]):  # written plane by plane, as a microscope would
        store[k] = stack[k]
    tiff = tmp_path / "stack.tif"
    tifffile.imwrite(tiff, stack, rowsperstrip=8)  # one page a frame
    with tifffile.TiffFile(tiff) as pages:
        assert len(pages.pages) == 4

    sources = {
        "zarr": da.from_zarr(str(tmp_path / "stack.zarr")),
        "tiff": edof.dask.from_tiff(tiff, chunks=(-1, 24, 40, -1)),
    }
    for name, frames in sources.items():
        assert frames.shape == stack.shape and frames.dtype == stack.dtype, name
        result = edof.dask.stack(frames)
        # The graph holds where the pixels are, not the pixels.
        graph = pickle.dumps(dict(result.composite.__dask_graph__()))
        assert len(graph) < stack.nbytes / 4, (name, len(graph))
        composite, index = compute(client, result.composite, result.index)
        assert same_bits(composite, want.composite), name
        assert same_bits(index, want.index), name
    assert same_bits(compute(client, sources["tiff"][2, 10:30, 5:70])[0], stack[2, 10:30, 5:70])


def test_damaged_tiff_or_missing_series_is_named(tmp_path):
    stack = focus_stack(4, 48, 64, 3, np.uint8, seed=7)
    whole = tmp_path / "stack.tif"
    tifffile.imwrite(whole, stack, compression="zlib", rowsperstrip=8)
    data = whole.read_bytes()
    cases = {
        "cut in the first page's data": (data[:400], "damaged TIFF file ("),
        "cut in the last page's data": (data[: len(data) - 300], "damaged TIFF file ("),
        "cut in the header": (data[:6], "damaged TIFF file ("),
        "empty": (b"", "damaged TIFF file ("),
    }
    for name, (content, says) in cases.items():
        path = tmp_path / f"{name}.tif"
        path.write_bytes(content)
        with pytest.raises(ValueError, match=__import__("re").escape(f"{path}: {says}")):
            edof.dask.from_tiff(path)
    for series in (1, -1):
        with pytest.raises(ValueError, match=__import__("re").escape(f"{whole}: no series {series} (the file holds 1, from 0)")):
            edof.dask.from_tiff(whole, series=series)
    with pytest.raises(OSError, match="missing.tif"):
        edof.dask.from_tiff(tmp_path / "missing.tif")
    assert np.array_equal(edof.dask.from_tiff(whole).compute(scheduler="synchronous"), stack)


@pytest.mark.parametrize(
    "call, given, error, says",
    [
        ("focus_map", np.zeros((4, 4, 3), np.uint8), TypeError, "dask array, not ndarray"),
        ("focus_map", da.zeros((4, 4, 3), dtype=np.uint16), TypeError, "not uint16"),
        ("focus_map", da.zeros((4, 4), dtype=np.uint8), ValueError, "not (4, 4)"),
        ("stack", da.zeros((2, 4, 4, 3), dtype=np.float32), TypeError, "not float32"),
        ("stack", da.zeros((4, 4), dtype=np.uint8), ValueError, "not (4, 4)"),
        ("stack", da.zeros((2, 4, 4, 2), dtype=np.uint8), ValueError, "not (2, 4, 4, 2)"),
    ],
)
def test_wrong_arrays_are_refused_by_name(call, given, error, says):
    with pytest.raises(error, match=__import__("re").escape(says)):
        getattr(edof.dask, call)(given)
