# SPDX-License-Identifier: Apache-2.0
"""edof.dask: focus maps and focus stacks of dask arrays, tile by tile.

Images and stacks too large for one machine's memory are cut into tiles;
each tile is computed with the in-memory call (``edof.focus_map``,
``edof.stack``) on the tile and a halo of its neighbours' pixels, exactly as
wide as the computation reaches, and the halo is trimmed off. The result is
bit for bit the in-memory call's on the whole array, whatever the chunking:
along the image's real edges no halo is added, so the edges keep the
engine's own border rules.

    import dask.array as da
    import edof.dask
    frames = da.from_zarr("stack.zarr")            # (Z, H, W[, C]), lazily
    result = edof.dask.stack(frames)               # dask arrays
    da.to_zarr(result.composite, "composite.zarr") # or compute both at once:
    composite, index = dask.compute(result.composite, result.index)

Any dask scheduler runs it; on a cluster, ``distributed.Client(
"tcp://scheduler:8786")`` first. The workers need edof and its libraries.
Multi-page TIFF files are read lazily with `from_tiff`; zarr stores with
``dask.array.from_zarr``.

Alignment and exposure matching are not done here: the tiles are those of a
registered, evenly exposed stack (a microscope's z-stack); align a moving or
flickering stack in memory with ``edof.stack``.
"""

from __future__ import annotations

import logging
import os
import re
import struct
from typing import Any, Dict, NamedTuple, Optional, Tuple

import dask
import dask.array as da
import numpy as np
import numpy.typing as npt

from . import _focus_map, _stack

__all__ = ["DaskStackResult", "focus_map", "from_tiff", "map_halo", "stack", "stack_halo"]

# How far a pixel's focus-map value reaches: two 3 x 3 correlations.
_MAP_REACH = 2


def map_halo() -> int:
    """Pixels of neighbouring tiles that a tile's focus map needs: 2."""
    return _MAP_REACH


def stack_halo(window: int = 13, consistency: int = 9) -> int:
    """Pixels of neighbouring tiles that a tile's stack needs.

    The focus map reaches 2 pixels, the box of `window` pixels that scores
    focus ``(window - 1) / 2``, the median of `consistency` pixels on the
    chosen index ``(consistency - 1) / 2``; pixels near silhouettes (where
    the filtered index jumps within a `window` box) are chosen again before
    the median, which doubles the reach of the box and of the median: 22 by
    default.
    """
    return _MAP_REACH + 2 * ((window - 1) // 2) + 2 * ((consistency - 1) // 2)


def _prepare_axes(array: da.Array, spatial: Tuple[int, int], halo: int, whole: Tuple[int, ...]) -> Tuple[da.Array, Dict[int, int]]:
    """Rechunks `array` so that the `whole` axes are one chunk each and
    every chunk of a spatial axis has at least `halo` pixels (dask would merge
    smaller ones too); returns it with the overlap depth of each axis. An
    axis in one chunk needs no overlap."""
    chunks: Dict[int, Any] = {axis: -1 for axis in whole}
    depth = {axis: 0 for axis in range(array.ndim)}
    for axis in spatial:
        if len(array.chunks[axis]) == 1 or array.shape[axis] <= halo:
            chunks[axis] = -1
        else:
            depth[axis] = halo
    return array.rechunk(chunks), depth


def focus_map(array: da.Array) -> da.Array:
    """The focus map of a dask array, tile by tile.

    Parameters
    ----------
    array : dask.array.Array, shape (height, width, 3), dtype uint8
        Chunked in any way along height and width (the three channels are
        put in one chunk).

    Returns
    -------
    dask.array.Array, shape (height, width), dtype float32
        ``edof.focus_map`` of the whole array, bit for bit, chunked as
        `array` (chunks narrower than the halo of 2 pixels are merged).

    Raises
    ------
    TypeError, ValueError
        If `array` is not a dask array of that dtype and shape.
    """
    if not isinstance(array, da.Array):
        raise TypeError(f"array must be a dask array, not {type(array).__name__}")
    if array.dtype != np.uint8:
        raise TypeError(f"array must have dtype uint8, not {array.dtype}")
    if array.ndim != 3 or array.shape[2] != 3:
        raise ValueError(f"array must have shape (height, width, 3), not {array.shape}")
    array, depth = _prepare_axes(array, (0, 1), _MAP_REACH, whole=(2,))
    return da.map_overlap(
        _map_tile,
        array,
        depth=depth,
        boundary="none",
        drop_axis=2,
        dtype=np.float32,
        meta=np.empty((0, 0), np.float32),
    )


def _map_tile(tile: np.ndarray) -> np.ndarray:
    return _focus_map.focus_map(tile)


DaskStackResult = NamedTuple("DaskStackResult", [("composite", da.Array), ("index", da.Array)])
DaskStackResult.__doc__ = """What `stack` returns: lazy composite and index.

    Attributes
    ----------
    composite : dask.array.Array
        Shape (height, width[, channels]), the frames' dtype.
    index : dask.array.Array
        Shape (height, width), uint16: the frame chosen at each pixel.

    Both come from the same tasks: compute or store them together
    (``dask.compute(r.composite, r.index)``, ``da.store``) so that each tile
    is stacked once.
    """


def stack(
    array: da.Array,
    *,
    window: int = 13,
    consistency: int = 9,
    threads: Optional[int] = 1,
) -> DaskStackResult:
    """Fuses a registered focus stack held in a dask array, tile by tile.

    Parameters
    ----------
    array : dask.array.Array, shape (frames, height, width[, channels])
        uint8 or uint16; grey (no channel axis, or 1), RGB (3) or RGBA (4).
        Chunked in any way along height and width; the frames and the
        channels are put in one chunk each, so a task holds all the frames
        of its tile (with its halo).
    window, consistency : int
        As for ``edof.stack``.
    threads : int or None, default 1
        The engine's threads within each task; None for one per core. One
        suits a scheduler that runs a task per core.

    Returns
    -------
    DaskStackResult
        ``(composite, index)``, equal bit for bit to
        ``edof.stack(array.compute(), align=None, match=False, ...)``.

    Notes
    -----
    A uint16 stack's focus measure maps the range that the whole stack uses
    onto 8 bits; the stack's largest sample is computed first (one more pass
    over the data), and every tile is measured on that range.
    """
    if not isinstance(array, da.Array):
        raise TypeError(f"array must be a dask array, not {type(array).__name__}")
    if array.dtype not in (np.uint8, np.uint16):
        raise TypeError(f"array must have dtype uint8 or uint16, not {array.dtype}")
    if not (array.ndim == 3 or (array.ndim == 4 and array.shape[3] in (1, 3, 4))):
        raise ValueError(f"array must have shape (frames, height, width[, 1, 3 or 4]), not {array.shape}")
    halo = stack_halo(_stack._integer("window", window, 1, 255), _stack._integer("consistency", consistency, 1, 255))
    whole = (0, 3) if array.ndim == 4 else (0,)
    array, depth = _prepare_axes(array, (1, 2), halo, whole)
    pixel = np.dtype([("composite", array.dtype, array.shape[3:]), ("index", np.uint16)])
    top = dask.delayed(_largest_sample(array)) if array.dtype == np.uint16 else None
    fused = da.map_overlap(
        _stack_tile,
        array,
        depth=depth,
        boundary="none",
        drop_axis=list(whole),
        dtype=pixel,
        meta=np.empty((0, 0), pixel),
        pixel=pixel,
        top=top,
        options=dict(window=window, consistency=consistency, threads=threads),
    )
    return DaskStackResult(composite=fused["composite"], index=fused["index"])


def _largest_sample(array: da.Array) -> da.Array:
    """The stack's largest sample as the engine sets a 16-bit stack's range
    from it: colour samples only, of pixels with data (alpha not 0)."""
    if array.ndim == 4 and array.shape[3] == 4:
        return da.where(array[..., 3] != 0, array[..., :3].max(axis=-1), 0).max()
    return array.max()


def _stack_tile(
    tile: np.ndarray,
    *,
    pixel: np.dtype,
    top: Optional[int],
    options: Dict[str, Any],
    block_info: Optional[Dict[Any, Any]] = None,
) -> np.ndarray:
    """One tile (with its halo) stacked in memory. A 16-bit tile is given
    one more column or row on an inner side, beyond its halo, holding the
    stack's largest sample in every channel (alpha too, so that they hold
    data): the engine then measures the tile on the whole stack's range, and
    the extra pixels reach no pixel that is kept."""
    trim = (slice(None), slice(None))
    if top is not None and block_info is not None:
        (_, row, column), (_, rows, columns) = block_info[0]["chunk-location"][:3], block_info[0]["num-chunks"][:3]
        line = np.full_like(tile[:, :1, :1], top)
        if column > 0 or column < columns - 1:
            line = np.broadcast_to(line, (tile.shape[0], tile.shape[1], 1) + tile.shape[3:])
            before = column > 0
            tile = np.concatenate([line, tile] if before else [tile, line], axis=2)
            trim = (slice(None), slice(1, None) if before else slice(None, -1))
        elif row > 0 or row < rows - 1:
            line = np.broadcast_to(line, (tile.shape[0], 1) + tile.shape[2:])
            before = row > 0
            tile = np.concatenate([line, tile] if before else [tile, line], axis=1)
            trim = (slice(1, None) if before else slice(None, -1), slice(None))
    # A tile's gains would be its own, not the whole stack's: none are taken.
    result = _stack.stack(tile, align=None, match=False, **options)
    fused = np.empty(result.index[trim].shape, pixel)
    fused["composite"] = result.composite[trim]
    fused["index"] = result.index[trim]
    return fused


class _TiffPages:
    """A multi-page TIFF file as an array that reads only what is sliced.

    Holds the path alone, so that it travels to workers: each read opens the
    file through tifffile's zarr store, reads the strips or tiles that the
    slice touches and closes it.
    """

    def __init__(self, path: "os.PathLike[str] | str", series: int = 0) -> None:
        import tifffile

        self.path = os.fspath(path)
        self.series = series
        size = os.stat(self.path).st_size
        try:
            with _TiffWarnings(self.path), tifffile.TiffFile(self.path) as tiff:
                count = len(tiff.series)
                if not isinstance(series, int) or not 0 <= series < count:
                    raise ValueError(f"{self.path}: no series {series!r} (the file holds {count}, from 0)")
                pages = tiff.series[series]
                self.shape: Tuple[int, ...] = tuple(pages.shape)
                self.dtype = np.dtype(pages.dtype)
                _check_within(self.path, pages, size)
        except (tifffile.TiffFileError, IndexError, KeyError, struct.error) as error:
            raise ValueError(f"{self.path}: damaged TIFF file ({error})") from error
        self.ndim = len(self.shape)
        stat = os.stat(self.path)
        self._version = (stat.st_size, stat.st_mtime_ns)

    def __dask_tokenize__(self) -> Tuple[Any, ...]:
        return (self.path, self.series, self._version)

    def __getitem__(self, key: Any) -> np.ndarray:
        import tifffile
        import zarr

        try:
            with tifffile.imread(self.path, aszarr=True, series=self.series) as store:
                return np.asarray(zarr.open(store, mode="r")[key])
        except (tifffile.TiffFileError, ValueError, IndexError, KeyError, struct.error) as error:
            # Compressed data that does not decode; a file changed since.
            raise ValueError(f"{self.path}: damaged TIFF file ({error})") from error


class _TiffWarnings(logging.Handler):
    """While the file's structure is read: tifffile's warnings (an IFD that
    cannot be read, a series that falls back to fewer pages) fail naming the
    file, instead of passing in its log."""

    def __init__(self, path: str) -> None:
        super().__init__(logging.WARNING)
        self.path = path
        self.said: Optional[str] = None

    def emit(self, record: logging.LogRecord) -> None:
        if self.said is None:
            self.said = record.getMessage()

    def __enter__(self) -> "_TiffWarnings":
        logging.getLogger("tifffile").addHandler(self)
        return self

    def __exit__(self, kind: Any, *rest: Any) -> None:
        logging.getLogger("tifffile").removeHandler(self)
        if kind is None and self.said is not None:
            said = re.sub(r"^<[^>]*> ", "", self.said)  # tifffile's "<TiffPages @8> "
            raise ValueError(f"{self.path}: damaged TIFF file ({said})")


def _check_within(path: str, series: Any, size: int) -> None:
    """Fails naming the file if pages of `series` are missing or their data
    lies beyond the file's `size` bytes: a file cut short, whose pages
    tifffile may still list from the first page's description."""
    pages = list(series.pages)
    if len(pages) == 0 or any(page is None for page in pages):
        raise ValueError(f"{path}: damaged TIFF file (pages of the series cannot be found)")
    expected = series.nbytes // max(1, pages[0].nbytes)
    if len(pages) < expected:
        raise ValueError(f"{path}: damaged TIFF file (only {len(pages)} of its {expected} pages can be found)")
    for number, page in enumerate(pages):
        ends = [offset + count for offset, count in zip(page.dataoffsets, page.databytecounts)]
        if not ends or max(ends) > size:
            raise ValueError(
                f"{path}: damaged TIFF file (the file ends at byte {size}, before the data of page {number + 1})"
            )


def from_tiff(path: "os.PathLike[str] | str", chunks: Any = "auto", *, series: int = 0) -> da.Array:
    """A multi-page TIFF file (a z-stack, one page a frame) as a lazy dask array.

    Parameters
    ----------
    path : str or path-like
        The file; its pages of one shape form series `series` (tifffile's
        reading), of shape (pages, height, width[, channels]).
    chunks : dask chunks, default 'auto'
        How the array is cut into tasks, e.g. ``(-1, 2048, 2048)``.
    series : int, default 0
        Which of the file's series.

    Returns
    -------
    dask.array.Array
        Nothing is read until it is computed; each task then reads its own
        region of the file (the file must be reachable from every worker).

    Raises
    ------
    OSError
        If the file cannot be opened.
    ValueError
        If the file holds no series `series`, or is damaged (cut short, an
        IFD chain that breaks off), naming the file; compressed data that
        does not decode raises it when the task that reads it runs.
    """
    pages = _TiffPages(path, series)
    return da.from_array(pages, chunks=chunks, asarray=False, lock=False, fancy=False, meta=np.empty((0,) * pages.ndim, pages.dtype))
