# SPDX-License-Identifier: Apache-2.0
"""The ctypes binding of libedofstack: its C structures and functions as
edof_stack.h declares them, frames described to it, and a stack object."""

from __future__ import annotations

import ctypes
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from ._focus_map import LIBEDOF
from ._library import _Library
from ._progress import _ProgressFunction, _Reporter

# From edof_stack.h.
MAX_FRAMES = 65535
# The most worker threads a host asks of the engine: the command line's
# --threads has the same cap (cli/options.cpp), so that one number is refused
# by both alike.
MAX_THREADS = 1024
_INVALID_ARGUMENT = 1
_MISMATCH = 2
_NO_MEMORY = 3
_STOPPED = 10
_ALIGNMENTS = {None: 0, "similarity": 1, "affine": 2}
# memory_limit's default, what the machine can give: (size_t)-1.
_MEMORY_AVAILABLE = ctypes.c_size_t(-1).value
_LAYOUT_RGB = 0
_C_INT = (-(2**31), 2**31 - 1)


class _Options(ctypes.Structure):
    _fields_ = [
        ("window", ctypes.c_int),
        ("consistency", ctypes.c_int),
        ("align", ctypes.c_int),
        ("reference", ctypes.c_int),
        ("threads", ctypes.c_int),
        ("memory_limit", ctypes.c_size_t),
        ("focus_map", ctypes.c_void_p),
        ("match", ctypes.c_int),
        ("strict_align", ctypes.c_int),
        ("linear_light", ctypes.c_int),
    ]


class _Frame(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("stride", ctypes.c_ssize_t),
        ("width", ctypes.c_int),
        ("height", ctypes.c_int),
        ("channels", ctypes.c_int),
        ("bits", ctypes.c_int),
        ("layout", ctypes.c_int),
    ]


class _Result(ctypes.Structure):
    _fields_ = [
        ("composite", ctypes.c_void_p),
        ("composite_stride", ctypes.c_ssize_t),
        ("index", ctypes.c_void_p),
        ("index_stride", ctypes.c_ssize_t),
        ("transforms", ctypes.c_void_p),
        ("transforms_capacity", ctypes.c_int),
        ("frames", ctypes.c_int),
        ("reference", ctypes.c_int),
        ("resampled", ctypes.c_int),
        ("covered", ctypes.c_int * 4),
    ]


# EdofTransform: to_frame[6], corner_motion[4] then gain[4], doubles with no
# padding.
_TRANSFORM_DOUBLES = 14
_GAINS = slice(10, 14)

_Source = ctypes.CFUNCTYPE(
    ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(_Frame), ctypes.c_void_p, ctypes.c_size_t
)
_Release = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(_Frame))


def _setup(library: ctypes.CDLL) -> None:
    signatures: Dict[str, Tuple[Any, List[Any]]] = {
        "EdofStackInitOptions": (None, [ctypes.POINTER(_Options)]),
        "EdofStackCreate": (ctypes.c_int, [ctypes.POINTER(_Options), ctypes.POINTER(ctypes.c_void_p)]),
        "EdofStackAddFrame": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(_Frame)]),
        "EdofStackFinish": (
            ctypes.c_int,
            [ctypes.c_void_p, _Source, _Release, ctypes.c_void_p, ctypes.POINTER(_Result)],
        ),
        "EdofStackMessage": (ctypes.c_char_p, [ctypes.c_void_p]),
        "EdofStackDestroy": (None, [ctypes.c_void_p]),
        "EdofStackSetProgress": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int, _ProgressFunction, ctypes.c_void_p]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = argtypes


LIBEDOFSTACK = _Library("EDOF_STACK_LIBRARY", "STACK_LIBRARY", "edofstack", "libedofstack.so.1", _setup)


def _engine() -> ctypes.CDLL:
    """libedofstack, with libedof loaded first: the module passes the engine
    the ExtendDeepOfField of the copy it chose (EDOF_LIBRARY and all), and
    the engine, which does not link libedof, then opens no other."""
    LIBEDOF.handle()
    return LIBEDOFSTACK.handle()


def stack_library_path() -> str:
    """The file libedofstack was loaded from, loading it if need be.

    Returns
    -------
    str
        The absolute path of the file that was loaded, also when it was
        found by the system's search (by SONAME).

    Raises
    ------
    OSError
        If the library cannot be found or loaded anywhere.
    """
    _engine()
    return LIBEDOFSTACK.path()


def _raise(code: int, message: str) -> None:
    if code == _NO_MEMORY:
        raise MemoryError(message)
    if code in (_INVALID_ARGUMENT, _MISMATCH):
        raise ValueError(message)
    raise RuntimeError(message)


def _describe(frame: np.ndarray) -> _Frame:
    described = _Frame()
    _fill(described, frame)
    return described


def _fill(described: _Frame, frame: np.ndarray) -> None:
    described.data = frame.ctypes.data
    described.stride = frame.strides[0] if frame.shape[0] > 1 else frame[0].nbytes
    described.height, described.width = frame.shape[:2]
    described.channels = frame.shape[2] if frame.ndim == 3 else 1
    described.bits = 8 * frame.itemsize
    described.layout = _LAYOUT_RGB


class _HostSource:
    """The engine's way back to the host's frames: `get(i)` gives frame i,
    kept alive until the engine releases it. What `get` raises cannot unwind
    into C: it is kept in `failures`, for the caller to raise, and said in
    the engine's message."""

    def __init__(self, get: Any) -> None:
        self.served: Dict[int, np.ndarray] = {}
        self.failures: List[BaseException] = []

        def source(user: Any, i: int, described: Any, message: Any, size: int) -> int:
            try:
                frame = get(i)
                self.served[i] = frame
                _fill(described.contents, frame)
                return 0
            except BaseException as e:  # noqa: B902 - nothing may unwind into C
                self.failures.append(e)
                if message and size:
                    text = f"frame {i}: {e}".encode("utf-8", "replace")[: size - 1] + b"\0"
                    ctypes.memmove(message, text, len(text))
                return 1

        def release(user: Any, i: int, described: Any) -> None:
            self.served.pop(i, None)

        self.source = _Source(source)
        self.release = _Release(release)

    def done(self, code: int) -> None:
        """Lets go of the frames; raises what `get` raised if the engine failed."""
        self.served.clear()
        if code and self.failures:
            raise self.failures[0]


class _Stack:
    """An engine stack object, destroyed on leaving the `with` block."""

    def __init__(self, options: _Options) -> None:
        self._library = _engine()
        handle = ctypes.c_void_p()
        code = self._library.EdofStackCreate(ctypes.byref(options), ctypes.byref(handle))
        if code:
            _raise(code, self._message(None))
        self._handle = handle
        self._reporter: Optional[_Reporter] = None

    def set_progress(self, frames: int, reporter: _Reporter) -> None:
        """Reports of a stack of `frames` frames (0 if not known) to `reporter`."""
        self._reporter = reporter  # its function is alive as long as the stack
        self.check(self._library.EdofStackSetProgress(self._handle, frames, reporter.function, None))

    def _message(self, handle: Optional[ctypes.c_void_p]) -> str:
        text = self._library.EdofStackMessage(handle)
        return text.decode("utf-8", "replace") if text else "the stacking engine failed"

    def check(self, code: int) -> None:
        if code == _STOPPED and self._reporter is not None and self._reporter.failure is not None:
            raise self._reporter.failure
        if code:
            _raise(code, self._message(self._handle))

    def add(self, i: int, frame: np.ndarray) -> None:
        self.check(self._library.EdofStackAddFrame(self._handle, i, ctypes.byref(_describe(frame))))

    def finish(self, source: Any, release: Any, result: _Result) -> int:
        return int(self._library.EdofStackFinish(self._handle, source, release, None, ctypes.byref(result)))

    def notes(self) -> str:
        """What a finish that succeeded did otherwise than asked ("" if nothing)."""
        text = self._library.EdofStackMessage(self._handle)
        return text.decode("utf-8", "replace") if text else ""

    def __enter__(self) -> "_Stack":
        return self

    def __exit__(self, *exc: object) -> None:
        self._library.EdofStackDestroy(self._handle)
