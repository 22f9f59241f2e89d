"""edof: the focus-measure map of an 8-bit three-channel image.

A thin binding of libedof through ctypes, with no compiled code of its own:

    import edof
    focus = edof.focus_map(image)   # image: H x W x 3 uint8 -> H x W float32

The values are the library's, bit for bit. The call releases the GIL, so
calls from several Python threads run in parallel.
"""

import ctypes
import ctypes.util
import os
import threading

import numpy as np

from . import _location

__version__ = _location.VERSION
__all__ = ["focus_map", "library_path", "__version__"]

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


def _candidates():
    env = os.environ.get("EDOF_LIBRARY")
    if env:
        yield env
    if os.path.exists(_location.LIBRARY):
        yield _location.LIBRARY
    found = ctypes.util.find_library("edof")
    if found:
        yield found
    yield "libedof.so.1"


_lock = threading.Lock()
_function = None
_path = None


def _extend():
    global _function, _path
    with _lock:
        if _function is None:
            errors = []
            for candidate in _candidates():
                try:
                    library = ctypes.CDLL(candidate)  # CDLL calls drop the GIL
                    function = library.ExtendDeepOfField
                except (OSError, AttributeError) as e:
                    errors.append(f"{candidate}: {e}")
                    continue
                function.argtypes = [ctypes.POINTER(_IplImage), ctypes.POINTER(_CvMat)]
                function.restype = None
                _function, _path = function, candidate
                break
            else:
                raise OSError("cannot load the edof library: " + "; ".join(errors))
        return _function


def library_path():
    """The file the library was loaded from (loading it if need be)."""
    _extend()
    return _path


def _check_image(image):
    if not isinstance(image, np.ndarray):
        raise TypeError(f"image must be a numpy.ndarray, not {type(image).__name__}")
    if image.dtype != np.uint8:
        raise TypeError(f"image must have dtype uint8, not {image.dtype}")
    if image.ndim != 3 or image.shape[2] != 3:
        raise ValueError(f"image must have shape (height, width, 3), not {image.shape}")
    height, width = image.shape[:2]
    if height > _INT_MAX or 3 * width > _INT_MAX:
        raise ValueError(f"image of shape {image.shape} is too large")
    # The library reads row r at r * widthStep, each pixel's three bytes
    # adjacent and pixels three bytes apart: strided rows are fine as they are.
    row, pixel, byte = image.strides
    if not (byte == 1 and pixel == 3 and 3 * width <= row <= _INT_MAX):
        image = np.ascontiguousarray(image)
    return image


def _check_out(out, height, width):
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


def focus_map(image, out=None):
    """The focus map of `image` (H x W x 3 uint8) as an H x W float32 array.

    Each pixel's three bytes are weighed in the order they lie in memory
    (0.299, 0.587, 0.114), whatever the channel order. If `out` is given (a
    C-contiguous H x W float32 array) the map is written there and returned.
    """
    image = _check_image(image)
    height, width = image.shape[:2]
    if out is None:
        out = np.empty((height, width), dtype=np.float32)
    else:
        _check_out(out, height, width)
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
    _extend()(ctypes.byref(header), ctypes.byref(matrix))
    return out
