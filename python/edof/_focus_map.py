# SPDX-License-Identifier: Apache-2.0
"""edof.focus_map: libedof's ExtendDeepOfField through ctypes."""

from __future__ import annotations

import ctypes
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

from ._library import _Library

_INT_MAX = 2**31 - 1
_CV_32FC1 = 5
_CV_MAT_MAGIC_VAL = 0x42420000
_CV_MAT_CONT_FLAG = 1 << 14
_IPL_DEPTH_8U = 8


class _IplImage(ctypes.Structure):
    """OpenCV's IplImage (opencv2/core/types_c.h), field for field."""

    _fields_ = [
        ("nSize", ctypes.c_int),
        ("ID", ctypes.c_int),
        ("nChannels", ctypes.c_int),
        ("alphaChannel", ctypes.c_int),
        ("depth", ctypes.c_int),
        ("colorModel", ctypes.c_char * 4),
        ("channelSeq", ctypes.c_char * 4),
        ("dataOrder", ctypes.c_int),
        ("origin", ctypes.c_int),
        ("align", ctypes.c_int),
        ("width", ctypes.c_int),
        ("height", ctypes.c_int),
        ("roi", ctypes.c_void_p),
        ("maskROI", ctypes.c_void_p),
        ("imageId", ctypes.c_void_p),
        ("tileInfo", ctypes.c_void_p),
        ("imageSize", ctypes.c_int),
        ("imageData", ctypes.c_void_p),
        ("widthStep", ctypes.c_int),
        ("BorderMode", ctypes.c_int * 4),
        ("BorderConst", ctypes.c_int * 4),
        ("imageDataOrigin", ctypes.c_void_p),
    ]


class _CvMat(ctypes.Structure):
    """OpenCV's CvMat (opencv2/core/types_c.h), field for field."""

    _fields_ = [
        ("type", ctypes.c_int),
        ("step", ctypes.c_int),
        ("refcount", ctypes.c_void_p),
        ("hdr_refcount", ctypes.c_int),
        ("data", ctypes.c_void_p),
        ("rows", ctypes.c_int),
        ("cols", ctypes.c_int),
    ]


def _setup(library: ctypes.CDLL) -> None:
    function = library.ExtendDeepOfField
    function.argtypes = [ctypes.POINTER(_IplImage), ctypes.POINTER(_CvMat)]
    function.restype = None


LIBEDOF = _Library("EDOF_LIBRARY", "LIBRARY", "edof", "libedof.so.1", _setup)


def library_path() -> str:
    """The file libedof was loaded from, loading it if need be.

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
    return LIBEDOF.path()


def _given(value: Any) -> str:
    """How a message names a value that was not an ndarray to begin with."""
    return "" if isinstance(value, np.ndarray) else f" (given a {type(value).__name__})"


def _check_image(given: Any) -> np.ndarray:
    image = np.asarray(given)
    if image.dtype != np.uint8:
        raise TypeError(f"image must have dtype uint8, not {image.dtype}{_given(given)}")
    if image.ndim != 3 or image.shape[2] != 3:
        raise ValueError(
            f"image must have shape (height, width, 3), not {image.shape}{_given(given)}"
        )
    height, width = image.shape[:2]
    if height > _INT_MAX or 3 * width > _INT_MAX:
        raise ValueError(f"image of shape {image.shape} is too large")
    # The library reads row r at r * widthStep, each pixel's three bytes
    # adjacent and pixels three bytes apart: strided rows are fine as they are.
    row, pixel, byte = image.strides
    if not (byte == 1 and pixel == 3 and 3 * width <= row <= _INT_MAX):
        image = np.ascontiguousarray(image)
    return image


def _check_out(out: Any, image: np.ndarray) -> None:
    height, width = image.shape[:2]
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out must be a numpy.ndarray, not {type(out).__name__}")
    if out.dtype != np.float32:
        raise TypeError(f"out must have dtype float32, not {out.dtype}")
    if out.shape != (height, width):
        raise ValueError(f"out must have shape {(height, width)}, not {out.shape}")
    if not out.flags.c_contiguous:
        raise ValueError("out must be C-contiguous, not a strided view")
    if not out.flags.writeable:
        raise ValueError("out must be writeable")
    # The library reads rows of the image while it writes rows of the map.
    if np.may_share_memory(out, image) and np.shares_memory(out, image):
        raise ValueError("out must not overlap the image")


def focus_map(
    image: npt.ArrayLike, out: Optional[npt.NDArray[np.float32]] = None
) -> npt.NDArray[np.float32]:
    """The focus-measure map of an 8-bit three-channel image.

    Parameters
    ----------
    image : array_like, shape (height, width, 3), dtype uint8
        Anything ``numpy.asarray`` turns into such an array. Each pixel's
        three bytes are weighed in the order they lie in memory (0.299,
        0.587, 0.114), whatever the channel order. Views whose rows are
        strided are used in place; other layouts are copied first.
    out : ndarray, shape (height, width), dtype float32, optional
        A C-contiguous, writeable array that does not overlap `image`; the
        map is written there and returned.

    Returns
    -------
    ndarray, shape (height, width), dtype float32
        The library's values, bit for bit (`out` if it was given).

    Raises
    ------
    TypeError
        If `image` is not uint8 or `out` is not a float32 ndarray.
    ValueError
        If a shape is wrong, `out` is strided, read-only or overlaps `image`.
    MemoryError
        If the library could not get its working storage.
    OSError
        If libedof cannot be loaded.

    Notes
    -----
    The call releases the GIL: calls from several threads run in parallel.
    """
    image = _check_image(image)
    height, width = image.shape[:2]
    if out is None:
        out = np.empty((height, width), dtype=np.float32)
    else:
        _check_out(out, image)
    if height == 0 or width == 0:
        return out

    header = _IplImage()
    header.nSize = ctypes.sizeof(_IplImage)
    header.nChannels = 3
    header.depth = _IPL_DEPTH_8U
    header.width = width
    header.height = height
    header.widthStep = image.strides[0]
    header.imageSize = min(image.strides[0] * height, _INT_MAX)
    header.imageData = image.ctypes.data
    header.imageDataOrigin = image.ctypes.data
    matrix = _CvMat()
    matrix.type = _CV_MAT_MAGIC_VAL | _CV_MAT_CONT_FLAG | _CV_32FC1
    matrix.step = min(4 * width, _INT_MAX)
    matrix.data = out.ctypes.data
    matrix.rows = height
    matrix.cols = width
    LIBEDOF.handle().ExtendDeepOfField(ctypes.byref(header), ctypes.byref(matrix))
    # The library's sign that it could not get its storage: a map of NaN,
    # which no image can produce. Every element is set, so one tells.
    if np.isnan(out[0, 0]):
        raise MemoryError(
            f"the focus map of a {width} x {height} image: libedof could not get its working storage"
        )
    return out
