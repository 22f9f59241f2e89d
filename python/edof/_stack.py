# SPDX-License-Identifier: Apache-2.0
"""edof.stack: focus stacking by libedofstack, the engine behind every host."""

from __future__ import annotations

import ctypes
import numbers
import warnings
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any, Callable, Iterable, Iterator, NamedTuple, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from ._engine import (
    _ALIGNMENTS,
    _C_INT,
    _GAINS,
    _MEMORY_AVAILABLE,
    _TRANSFORM_DOUBLES,
    LIBEDOF,
    MAX_FRAMES,
    MAX_THREADS,
    _HostSource,
    _Options,
    _Result,
    _Stack,
    _describe,
    _engine,
)
from ._focus_map import _given
from ._progress import Progress, _reporter
from ._spool import _Spool

# Built from runtime types (not annotations, which this module keeps as
# strings) so that help() shows them.
StackResult = NamedTuple(
    "StackResult",
    [
        ("composite", np.ndarray),
        ("index", np.ndarray),
        ("transforms", Optional[np.ndarray]),
        ("reference", int),
        ("covered", Tuple[int, int, int, int]),
        ("gains", np.ndarray),
    ],
)
StackResult.__doc__ = """What `stack` returns: a named tuple of the composite and its index.

    Attributes
    ----------
    composite : ndarray
        The fused image, of the frames' shape and dtype: each pixel copied
        from the frame that `index` names.
    index : ndarray, shape (height, width), dtype uint16
        The frame chosen at each pixel, 0 for the first.
    transforms : ndarray, shape (frames, 2, 3), dtype float64, or None
        With alignment, each frame's registration: ``transforms[i]`` maps a
        pixel ``(x, y, 1)`` of the result to frame ``i``'s pixel. The
        identity for a frame that needed no resampling. None when `align`
        was None.
    reference : int
        The frame whose geometry the result takes.
    covered : tuple of int
        ``(x, y, width, height)``: the largest rectangle of the result that
        every frame covers; the whole image without alignment.
    gains : ndarray, shape (frames, channels), dtype float64
        The factor, in linear light, by which exposure matching multiplied
        each channel of each frame (alpha 1); exactly 1 for a frame used as
        it is, and for every frame when `match` was False.
    """


def _integer(name: str, value: Any, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not low <= int(value) <= high:
        raise ValueError(f"{name} must be from {low} to {high}, not {value}")
    return int(value)


def _flag(name: str, value: Any) -> int:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be a bool, not {type(value).__name__}")
    return 1 if value else 0


def _check_frame(given: Any, i: int) -> np.ndarray:
    """Frame `i` as an array whose pixels lie contiguous within each row."""
    frame = np.asarray(given)
    if frame.dtype.kind != "u" or frame.dtype.itemsize not in (1, 2):
        # Floats in [0, 1] (scikit-image's img_as_float) keep their precision
        # in 16 bits; the caller chooses, since the scale of floats is theirs.
        how = (
            " (floats in [0, 1]: skimage.util.img_as_uint(frame), or "
            "(frame * 65535).round().astype(numpy.uint16))"
            if frame.dtype.kind == "f"
            else ""
        )
        raise TypeError(f"frame {i} must have dtype uint8 or uint16, not {frame.dtype}{_given(given)}{how}")
    if not frame.dtype.isnative:
        frame = frame.astype(frame.dtype.newbyteorder("="))
    if not (frame.ndim == 2 or (frame.ndim == 3 and frame.shape[2] in (1, 3, 4))):
        raise ValueError(
            f"frame {i} must have shape (height, width) or (height, width, 1, 3 or 4), "
            f"not {frame.shape}{_given(given)}"
        )
    if frame.size == 0:
        raise ValueError(f"frame {i} has no pixels: shape {frame.shape}")
    if max(frame.shape[:2]) > _C_INT[1]:
        raise ValueError(f"frame {i} of shape {frame.shape} is too large")
    # The engine reads row r at r * stride: rows may lie apart, the samples
    # of a row may not.
    row_bytes = frame[0].nbytes
    if not (frame[0].flags.c_contiguous and frame.strides[0] >= row_bytes):
        frame = np.ascontiguousarray(frame)
    return frame


Frames = Union[npt.ArrayLike, Iterable[npt.ArrayLike]]


def _kind(frames: Any) -> str:
    """How `stack` takes `frames`: 'array', 'sequence' or 'iterator'."""
    if isinstance(frames, np.ndarray):
        if frames.ndim not in (3, 4):
            raise ValueError(
                "frames as one array must have shape (frames, height, width) or "
                f"(frames, height, width, channels), not {frames.shape}"
            )
        return "array"
    if isinstance(frames, (str, bytes)):
        raise TypeError(f"frames must be arrays, a sequence or an iterator of arrays, not {type(frames).__name__}")
    if hasattr(frames, "__len__") and hasattr(frames, "__getitem__"):
        return "sequence"
    if hasattr(frames, "__iter__"):
        return "iterator"
    raise TypeError(f"frames must be arrays, a sequence or an iterator of arrays, not {type(frames).__name__}")


def stack(
    frames: Frames,
    *,
    window: int = 13,
    consistency: int = 9,
    align: Optional[str] = "similarity",
    reference: Optional[int] = None,
    threads: Optional[int] = None,
    memory_limit: Optional[int] = None,
    match: bool = True,
    strict_align: bool = False,
    linear_light: bool = False,
    progress: Union[None, bool, Callable[[Progress], Any]] = None,
) -> StackResult:
    """Fuses a focus stack into one image sharp everywhere.

    Per pixel, each frame's focus (the mean of ``|focus_map|**0.65`` over a
    `window` x `window` box) is scored, the sharpest frame is chosen, the
    chosen index is median-filtered over `consistency` x `consistency`, and
    the pixel is copied from the frame it names. Bit for bit the result of
    ``edof stack`` on the same frames.

    Parameters
    ----------
    frames : array_like or iterable of array_like
        One of:

        - an array of shape (frames, height, width) (grey) or (frames,
          height, width, channels);
        - a sequence of frames (a list, a zarr or h5py array, ...): each
          ``frames[i]`` is read when it is needed, and may be read again,
          when it must give the same frame: that its items do not change
          meanwhile is the caller's business (the engine checks each frame
          read again against a checksum of its first reading, and raises
          ValueError "frame i: changed while stacking ..." rather than mix
          two images);
        - an iterator of frames (a generator, say), consumed one frame at a
          time so that memory stays bounded: each frame is kept in an
          unnamed temporary file (in ``tempfile.gettempdir()``, which
          ``TMPDIR`` sets) in case the engine needs it again, and the file is
          gone when the call returns.

        Each frame is uint8 or uint16, of shape (height, width) or (height,
        width, 1) for grey, (height, width, 3) for RGB, (height, width, 4)
        for RGBA (pixels whose alpha is 0 are never chosen). All frames
        share one shape and dtype. Focus weighs red 0.299, green 0.587 and
        blue 0.114. A single frame is a stack too: the composite is that
        frame, as ``edof stack`` gives.
    window : int, default 13
        Side of the box that aggregates focus: odd, 1 to 255.
    consistency : int, default 9
        Side of the median filter on the chosen index: odd, 1 (none) to 255.
    align : {'similarity', 'affine', None}, default 'similarity'
        Registers each frame to the reference frame first (scale, rotation
        and translation; or a full affine map); None uses frames as they are.
    reference : int, optional
        The frame whose geometry the result takes, counted as Python indices
        are: 0 is the first frame, -1 the last; from ``-N`` to ``N - 1`` for
        N frames. A negative one is resolved once N is known (for an
        iterator, once it is consumed: the frames are then kept in the
        temporary file first and added from there). None (the default) lets
        the engine choose.
    threads : int, optional
        Worker threads of the engine, from 1 to `MAX_THREADS` (1024), or 0
        (as None, the default) for one per core, as on the command line.
    memory_limit : int, optional
        Bytes the stack may take (the engine's storage, the composite and
        index returned, and the frame being added); a stack that needs more
        fails with MemoryError at its first frame, before any work ("frame
        0: the stack needs about N MiB for frames of WxH, ..."). None (the
        default) for what the machine can give as the call starts: the
        least of the room under the memory cgroup's limits, under the
        address-space limit (``RLIMIT_AS``) and ``MemAvailable``, less an
        eighth for the rest of the process; 0 for no limit.
    match : bool, default True
        Matches each frame's exposure and colour to the reference frame's
        (flicker, a drifting white balance) by a gain per channel in linear
        light before it is scored and copied: uint8 frames are taken as
        sRGB-encoded, uint16 frames as linear. A frame whose gains lie
        within what noise and defocus leave on evenly exposed stacks is
        used as it is. False takes the frames as they are.
    strict_align : bool, default False
        With alignment, a frame that cannot be registered (one with no detail
        to register on, such as a black frame; frames too small to register)
        is kept as it is with a RuntimeWarning; True makes that a
        RuntimeError naming the frame, as ``edof stack --strict-align``.
    linear_light : bool, default False
        True when uint16 samples are proportional to light (raw conversions
        such as ``edof.read_raw``'s, microscopes): they are scored through the
        sRGB curve, as encoded 8-bit images are, so that shadows weigh as
        they are seen; False scores them as their values spread over 8 bits.
    progress : callable, True or None, default None
        A function called with a `Progress` ``(stage, fraction, done,
        total)`` as the stack comes along: after each frame added (from the
        thread that adds it), then through every stage of the finish, the
        fraction 1 only in the last call. What it raises stops the stack and
        comes out of `stack`. True shows a bar: tqdm's (``tqdm.auto``: in a
        terminal, or a widget in a notebook) where it is installed, else a
        line redrawn on standard error.

    Returns
    -------
    StackResult
        ``(composite, index, transforms, reference, covered, gains)``.

    Raises
    ------
    TypeError
        If a frame is not uint8 or uint16, or an option is not an int.
    ValueError
        If a frame's shape is wrong or unlike the first frame's, there are no
        frames, `reference` lies outside the stack, `threads` is above
        `MAX_THREADS`, or an option's value is refused (the engine's message).
    MemoryError
        If the engine could not get its storage or the stack needs more than
        `memory_limit` (by default, than the machine can give).
    RuntimeError
        If a frame cannot be registered (with `strict_align`, also one that
        would be kept as it is), or the engine fails otherwise.
    OSError
        If a library cannot be loaded, or a frame cannot be kept in the
        temporary file.

    Notes
    -----
    The engine's calls release the GIL; while one frame is added, the next
    is taken from `frames`. Exceptions raised while reading `frames` (for
    instance by a generator) propagate unchanged.

    Examples
    --------
    >>> result = edof.stack(frames, align=None)          # doctest: +SKIP
    >>> composite, index = result.composite, result.index  # doctest: +SKIP
    """
    if align not in _ALIGNMENTS:
        raise ValueError(f"align must be 'similarity', 'affine' or None, not {align!r}")
    options = _Options()
    library = _engine()
    library.EdofStackInitOptions(ctypes.byref(options))
    options.window = _integer("window", window, *_C_INT)
    options.consistency = _integer("consistency", consistency, *_C_INT)
    options.align = _ALIGNMENTS[align]
    given_reference = None if reference is None else _integer("reference", reference, *_C_INT)
    if given_reference is not None and not -MAX_FRAMES <= given_reference < MAX_FRAMES:
        raise ValueError(f"reference {given_reference} is outside any stack (at most {MAX_FRAMES} frames)")
    options.threads = 0 if threads is None else _integer("threads", threads, 0, MAX_THREADS)
    if memory_limit is not None:  # else the engine's default: the machine's
        options.memory_limit = _integer("memory_limit", memory_limit, 0, _MEMORY_AVAILABLE - 1)
    options.match = _flag("match", match)
    options.strict_align = _flag("strict_align", strict_align)
    options.linear_light = _flag("linear_light", linear_light)
    # The focus map of the libedof this module loads (EDOF_LIBRARY and all),
    # as the command line passes the one it loads.
    options.focus_map = ctypes.cast(LIBEDOF.handle().ExtendDeepOfField, ctypes.c_void_p).value

    kind = _kind(frames)
    reporter = _reporter(progress)
    spool = _Spool() if kind == "iterator" else None
    try:
        if given_reference is not None and given_reference < 0 and spool is not None:
            # The engine takes the reference when it is made, before the
            # first frame; an iterator's length is known only at its end, so
            # its frames go to the spool first and are added from there.
            _spool_frames(frames, spool)
            frames, kind = spool, "sequence"
        count = None if kind == "iterator" else len(frames)
        if given_reference is None:
            options.reference = -1
        elif count is None:
            options.reference = given_reference  # checked once the count is known
        else:
            options.reference = _resolve_reference(given_reference, count)
        with _Stack(options) as engine:
            if reporter is not None:
                engine.set_progress(min(count or 0, MAX_FRAMES), reporter)
            shape, dtype, count = _add_frames(engine, frames, kind, None if kind == "sequence" else spool)
            if given_reference is not None:
                _resolve_reference(given_reference, count)
            if spool is not None and kind == "iterator":
                spool.seal(shape, dtype)

            def again(i: int) -> np.ndarray:
                if spool is not None:
                    return spool[i]
                frame = _check_frame(frames[i], i)  # type: ignore[index]
                if frame.shape != shape or frame.dtype != dtype:
                    raise ValueError(f"frame {i} changed while the stack was made: now {frame.dtype} {frame.shape}")
                return frame

            return _finish(engine, shape, dtype, count, again, align is not None)
    finally:
        if spool is not None:
            spool.close()
        if reporter is not None:
            reporter.close()


def _resolve_reference(reference: int, count: int) -> int:
    """`reference` of a stack of `count` frames as the engine's index, a
    negative one counted from the end."""
    if not -count <= reference < count:
        raise ValueError(
            f"reference {reference} is outside the stack of {count} frames (from {-count} to {count - 1})"
        )
    return reference + count if reference < 0 else reference


def _checked_frames(frames: Any, kind: str) -> Iterator[Tuple[int, np.ndarray]]:
    """Each frame of `frames` checked, and checked against frame 0."""
    shape: Optional[Tuple[int, ...]] = None
    dtype: Optional[np.dtype] = None
    items = iter(frames) if kind == "iterator" else (frames[i] for i in range(len(frames)))
    for i, given in enumerate(items):
        frame = _check_frame(given, i)
        del given
        if shape is None:
            shape, dtype = frame.shape, frame.dtype
        elif frame.shape != shape or frame.dtype != dtype:
            raise ValueError(f"frame {i} is {frame.dtype} {frame.shape}, unlike frame 0 ({dtype} {shape})")
        yield i, frame
        del frame
    if shape is None:
        raise ValueError("frames is empty: a stack needs at least one frame")


def _spool_frames(frames: Any, spool: _Spool) -> None:
    """Every frame of iterator `frames` into `spool`, which is then sealed."""
    shape: Tuple[int, ...] = ()
    dtype: Optional[np.dtype] = None
    for i, frame in _checked_frames(frames, "iterator"):
        spool.append(i, frame)
        shape, dtype = frame.shape, frame.dtype
        del frame
    assert dtype is not None
    spool.seal(shape, dtype)


def _add_frames(
    engine: _Stack, frames: Any, kind: str, spool: Optional[_Spool]
) -> Tuple[Tuple[int, ...], np.dtype, int]:
    """Adds every frame, taking frame i + 1 while frame i is added; returns
    the frames' shape and dtype, and their number."""
    shape: Tuple[int, ...] = ()
    dtype: Optional[np.dtype] = None
    count = 0

    def add(i: int, frame: np.ndarray) -> None:
        engine.add(i, frame)
        if spool is not None:
            spool.append(i, frame)

    # Leaving the block waits for the frame being added, also on an error.
    with ThreadPoolExecutor(1, thread_name_prefix="edof-stack") as pool:
        pending: Optional[Future[None]] = None
        for i, frame in _checked_frames(frames, kind):
            shape, dtype = frame.shape, frame.dtype
            if pending is not None:
                pending.result()
            pending = pool.submit(add, i, frame)
            count = i + 1
            del frame  # only the engine's thread holds the frame now
        if pending is not None:
            pending.result()
    assert dtype is not None
    return shape, dtype, count


def _finish(
    engine: _Stack,
    shape: Tuple[int, ...],
    dtype: np.dtype,
    count: int,
    again: Callable[[int], np.ndarray],
    aligned: bool,
) -> StackResult:
    composite = np.empty(shape, dtype=dtype)
    index = np.empty(shape[:2], dtype=np.uint16)
    # Always asked for: the gains come with the transforms.
    transforms = np.empty((count, _TRANSFORM_DOUBLES), dtype=np.float64)
    result = _Result()
    result.composite = composite.ctypes.data
    result.composite_stride = composite[0].nbytes
    result.index = index.ctypes.data
    result.index_stride = index[0].nbytes
    result.transforms = transforms.ctypes.data
    result.transforms_capacity = count

    host = _HostSource(again)
    code = engine.finish(host.source, host.release, result)
    host.done(code)
    engine.check(code)
    notes = engine.notes()
    if notes:
        warnings.warn(notes, RuntimeWarning, stacklevel=2)
    return StackResult(
        composite=composite,
        index=index,
        transforms=np.ascontiguousarray(transforms[:, :6].reshape(count, 2, 3)) if aligned else None,
        reference=int(result.reference),
        covered=(int(result.covered[0]), int(result.covered[1]), int(result.covered[2]), int(result.covered[3])),
        gains=np.ascontiguousarray(transforms[:, _GAINS][:, : shape[2] if len(shape) == 3 else 1]),
    )
