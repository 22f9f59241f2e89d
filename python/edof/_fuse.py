# SPDX-License-Identifier: Apache-2.0
"""edof.fuse: the composite of a given index, by libedofstack's EdofStackFuse."""

from __future__ import annotations

import ctypes
import threading
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

from ._engine import MAX_FRAMES, MAX_THREADS, _Frame, _HostSource, _raise, _Release, _Source, _describe, _engine
from ._stack import _check_frame, _integer, _kind

# EdofTransform: to_frame[6], corner_motion[4], gain[4].
_TRANSFORM_DOUBLES = 14


class _FuseRequest(ctypes.Structure):
    _fields_ = [
        ("kind", _Frame),
        ("frames", ctypes.c_int),
        ("index", ctypes.c_void_p),
        ("index_stride", ctypes.c_ssize_t),
        ("transforms", ctypes.c_void_p),
        ("threads", ctypes.c_int),
    ]


_bind_lock = threading.Lock()
_bound: set = set()


def _bound_call(name: str, request: type) -> ctypes.CDLL:
    """The engine with `name` (a call that takes a request, the host's source
    of frames and a plane to write) and its message function declared, once."""
    library = _engine()
    with _bind_lock:
        if name not in _bound:
            function = getattr(library, name)
            function.restype = ctypes.c_int
            function.argtypes = [
                ctypes.POINTER(request),
                _Source,
                _Release,
                ctypes.c_void_p,
                ctypes.c_void_p,
                ctypes.c_ssize_t,
            ]
            message = getattr(library, name + "Message")
            message.restype = ctypes.c_char_p
            message.argtypes = []
            _bound.add(name)
    return library


def _checked_index(index: Any, shape: tuple, count: int) -> np.ndarray:
    given = np.asarray(index)
    if given.dtype.kind not in "ui":
        raise TypeError(f"index must hold integers (frame numbers), not {given.dtype}")
    if given.shape != shape[:2]:
        raise ValueError(f"index has shape {given.shape}, the frames are {shape[:2]}")
    if given.size and (given.min() < 0 or given.max() >= count):
        raise ValueError(
            f"index holds {given.min() if given.min() < 0 else given.max()}, "
            f"but the frames are 0 to {count - 1}"
        )
    return np.ascontiguousarray(given, dtype=np.uint16)


def _checked_transforms(
    transforms: Optional[npt.ArrayLike], gains: Optional[npt.ArrayLike], count: int, channels: int
) -> Optional[np.ndarray]:
    """The engine's EdofTransform array, or None for every frame as it is."""
    if transforms is None and gains is None:
        return None
    out = np.zeros((count, _TRANSFORM_DOUBLES), np.float64)
    out[:, :6] = [1, 0, 0, 0, 1, 0]
    out[:, 10:] = 1
    if transforms is not None:
        matrices = np.asarray(transforms, dtype=np.float64)
        if matrices.shape != (count, 2, 3):
            raise ValueError(f"transforms must have shape ({count}, 2, 3), not {matrices.shape}")
        out[:, :6] = matrices.reshape(count, 6)
    if gains is not None:
        factors = np.asarray(gains, dtype=np.float64)
        if factors.shape != (count, channels):
            raise ValueError(f"gains must have shape ({count}, {channels}), not {factors.shape}")
        out[:, 10 : 10 + channels] = factors
    return out


class _Prepared:
    """The checked request of `fuse` (and of `disagreement`, named `name` in
    messages), with the arrays it points to and the frames' reader."""

    def __init__(
        self,
        name: str,
        frames: Any,
        index: npt.ArrayLike,
        transforms: Optional[npt.ArrayLike],
        gains: Optional[npt.ArrayLike],
        threads: Optional[int],
    ) -> None:
        kind = _kind(frames)
        if kind == "iterator":
            raise TypeError(f"frames must be an array or a sequence ({name} reads frames by their number)")
        count = len(frames)
        if not 1 <= count <= MAX_FRAMES:
            raise ValueError(f"{name} takes 1 to {MAX_FRAMES} frames, not {count}")
        first = _check_frame(frames[0], 0)
        shape, dtype = first.shape, first.dtype
        channels = shape[2] if len(shape) == 3 else 1
        chosen = _checked_index(index, shape, count)
        table = _checked_transforms(transforms, gains, count, channels)
        request = _FuseRequest()
        request.kind = _describe(first)
        request.kind.data = None
        del first
        request.frames = count
        request.index = chosen.ctypes.data
        request.index_stride = chosen[0].nbytes if chosen.shape[0] else 0
        request.transforms = None if table is None else table.ctypes.data
        request.threads = 0 if threads is None else _integer("threads", threads, 0, MAX_THREADS)
        self.shape, self.dtype, self.request = shape, dtype, request
        self._arrays = (chosen, table)  # what the request points to

        def get(i: int) -> np.ndarray:
            frame = _check_frame(frames[i], i)
            if frame.shape != shape or frame.dtype != dtype:
                raise ValueError(f"frame {i} is {frame.dtype} {frame.shape}, unlike frame 0 ({dtype} {shape})")
            return frame

        self.get = get


def fuse(
    frames: Any,
    index: npt.ArrayLike,
    transforms: Optional[npt.ArrayLike] = None,
    gains: Optional[npt.ArrayLike] = None,
    *,
    threads: Optional[int] = None,
) -> np.ndarray:
    """The composite that `index` gives: each pixel taken from the frame it names.

    No choice is made: at each pixel the composite is the pixel of frame
    ``index[y, x]``, that frame matched by its `gains` and resampled by its
    `transforms` as `stack` matched and resampled it. The index, transforms
    and gains of a `stack` result give its composite bit for bit; an edited
    index (frame k painted over a region, to retouch) gives the composite of
    that choice. Where the named frame has no data (outside it once
    resampled, or alpha 0) the pixel is 0, as `stack` leaves a pixel that no
    frame covers.

    Parameters
    ----------
    frames : array_like or sequence of array_like
        The stack's frames, as `stack` took them: an array of shape
        (frames, height, width[, channels]) or a sequence whose ``frames[i]``
        is read when it is needed (only the frames that `index` names, each
        once, in order).
    index : array_like of int, shape (height, width)
        The frame per pixel, 0 for the first (``StackResult.index``, edited
        or not).
    transforms : array_like, shape (frames, 2, 3), optional
        ``StackResult.transforms``: ``transforms[i]`` maps a pixel (x, y, 1)
        of the result to frame i's; a frame whose matrix is not exactly the
        identity is resampled (Lanczos-4). None: every frame as it is.
    gains : array_like, shape (frames, channels), optional
        ``StackResult.gains``: the factor, in linear light, for each channel
        of each frame (alpha not used); a frame whose gains are not all
        exactly 1 is matched. None: every frame as it is.
    threads : int, optional
        Worker threads, from 1 to `MAX_THREADS`, or 0 (as None) for one per
        core; the result does not depend on it.

    Returns
    -------
    ndarray
        The composite, of the frames' shape and dtype.

    Raises
    ------
    TypeError
        If a frame is not uint8 or uint16, or `index` holds no integers.
    ValueError
        If the shapes disagree or `index` names a frame that is not there.
    """
    prepared = _Prepared("fuse", frames, index, transforms, gains, threads)
    composite = np.empty(prepared.shape, dtype=prepared.dtype)
    get = prepared.get
    host = _HostSource(get)
    library = _bound_call("EdofStackFuse", _FuseRequest)
    code = library.EdofStackFuse(
        ctypes.byref(prepared.request), host.source, host.release, None, composite.ctypes.data, composite[0].nbytes
    )
    host.done(code)
    if code:
        text = library.EdofStackFuseMessage()
        _raise(code, text.decode("utf-8", "replace") if text else "fusion failed")
    return composite


def registered_frame(
    frames: Any,
    frame: int,
    transforms: Optional[npt.ArrayLike] = None,
    gains: Optional[npt.ArrayLike] = None,
    *,
    threads: Optional[int] = None,
) -> np.ndarray:
    """Frame `frame` in the result's geometry and exposure, as `fuse` takes it.

    The frame matched by its `gains` and resampled by its `transforms`
    (``StackResult.transforms`` and ``.gains``), 0 where it has no data:
    the pixels that painting this frame into an index gives the composite.
    Only that frame is read (after frame 0, for the frames' kind).

    Parameters
    ----------
    frames, transforms, gains, threads
        As for `fuse`.
    frame : int
        The frame, 0 for the first.

    Returns
    -------
    ndarray
        Of the frames' shape and dtype.
    """
    count = len(frames)
    k = _integer("frame", frame, 0, count - 1)
    shape = np.shape(frames[0])
    return fuse(frames, np.full(shape[:2], k, np.uint16), transforms, gains, threads=threads)
