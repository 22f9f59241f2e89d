# SPDX-License-Identifier: Apache-2.0
"""edof.read_raw: camera RAW files through LibRaw's C interface (ctypes).

The settings are the command line's, so that a notebook gets the pixels that
``edof stack`` fuses: 16-bit linear light at the sensor's own scale (65535
at its white level), sRGB primaries, AHD demosaicing, cropped to the active
area and turned upright, with the camera's white balance or daylight's.
"""

from __future__ import annotations

import ctypes
import datetime
import os
from typing import Any, Dict, Tuple

import numpy as np
import numpy.typing as npt

from ._library import _Library

_LIBRAW_SUCCESS = 0
_LIBRAW_UNSUFFICIENT_MEMORY = -100007
_LIBRAW_IO_ERROR = -100009
_LIBRAW_TOO_BIG = -100012
_LIBRAW_IMAGE_BITMAP = 2
_DEMOSAIC_AHD = 3
_OUTPUT_SRGB_PRIMARIES = 1
_WHITE_BALANCES = ("camera", "daylight")


class _ProcessedImage(ctypes.Structure):
    """libraw_processed_image_t (libraw/libraw_types.h)."""

    _fields_ = [
        ("type", ctypes.c_int),
        ("height", ctypes.c_ushort),
        ("width", ctypes.c_ushort),
        ("colors", ctypes.c_ushort),
        ("bits", ctypes.c_ushort),
        ("data_size", ctypes.c_uint),
        ("data", ctypes.c_ubyte * 1),  # data_size bytes in truth
    ]


class _IParams(ctypes.Structure):
    """The leading fields of libraw_iparams_t."""

    _fields_ = [
        ("guard", ctypes.c_char * 4),
        ("make", ctypes.c_char * 64),
        ("model", ctypes.c_char * 64),
    ]


class _ImgOther(ctypes.Structure):
    """The leading fields of libraw_imgother_t."""

    _fields_ = [
        ("iso_speed", ctypes.c_float),
        ("shutter", ctypes.c_float),
        ("aperture", ctypes.c_float),
        ("focal_len", ctypes.c_float),
        ("timestamp", ctypes.c_long),  # time_t
    ]


class _LensInfo(ctypes.Structure):
    """The leading fields of libraw_lensinfo_t."""

    _fields_ = [
        ("MinFocal", ctypes.c_float),
        ("MaxFocal", ctypes.c_float),
        ("MaxAp4MinFocal", ctypes.c_float),
        ("MaxAp4MaxFocal", ctypes.c_float),
        ("EXIF_MaxAp", ctypes.c_float),
        ("LensMake", ctypes.c_char * 128),
        ("Lens", ctypes.c_char * 128),
    ]


_DataError = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int)


def _setup(lib: ctypes.CDLL) -> None:
    p = ctypes.c_void_p
    for name, result, args in [
        ("libraw_init", p, [ctypes.c_uint]),
        ("libraw_open_file", ctypes.c_int, [p, ctypes.c_char_p]),
        ("libraw_unpack", ctypes.c_int, [p]),
        ("libraw_dcraw_process", ctypes.c_int, [p]),
        ("libraw_dcraw_make_mem_image", ctypes.POINTER(_ProcessedImage), [p, ctypes.POINTER(ctypes.c_int)]),
        ("libraw_dcraw_clear_mem", None, [ctypes.POINTER(_ProcessedImage)]),
        ("libraw_close", None, [p]),
        ("libraw_set_dataerror_handler", None, [p, _DataError, p]),
        ("libraw_set_output_bps", None, [p, ctypes.c_int]),
        ("libraw_set_gamma", None, [p, ctypes.c_int, ctypes.c_float]),
        ("libraw_set_no_auto_bright", None, [p, ctypes.c_int]),
        ("libraw_set_output_color", None, [p, ctypes.c_int]),
        ("libraw_set_demosaic", None, [p, ctypes.c_int]),
        ("libraw_set_user_mul", None, [p, ctypes.c_int, ctypes.c_float]),
        ("libraw_get_cam_mul", ctypes.c_float, [p, ctypes.c_int]),
        ("libraw_get_pre_mul", ctypes.c_float, [p, ctypes.c_int]),
        ("libraw_get_iparams", ctypes.POINTER(_IParams), [p]),
        ("libraw_get_imgother", ctypes.POINTER(_ImgOther), [p]),
        ("libraw_get_lensinfo", ctypes.POINTER(_LensInfo), [p]),
    ]:
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = args


# The thread-safe build, as the command line links.
_LIBRAW = _Library("EDOF_LIBRAW", "LIBRAW", "raw_r", "libraw_r.so.20", _setup)


def _has_raw_container(path: str) -> bool:
    """Whether the file begins as camera RAW containers do (TIFF, ISO media, RAF)."""
    with open(path, "rb") as f:
        head = f.read(12)
    return len(head) == 12 and (
        head[:2] in (b"II", b"MM") or head[4:8] == b"ftyp" or head[:8] == b"FUJIFILM"
    )


def _failure(path: str, opened: bool, code: int, ends_early: bool) -> Exception:
    if code == _LIBRAW_UNSUFFICIENT_MEMORY:
        return MemoryError(f"{path}: not enough memory")
    if not opened and not _has_raw_container(path):
        return ValueError(f"{path}: cannot read image (not a camera RAW file)")
    if not opened:
        return ValueError(f"{path}: damaged image (no RAW data that LibRaw reads in it)")
    if code == _LIBRAW_TOO_BIG:
        return ValueError(f"{path}: damaged image (too large)")
    if ends_early or code == _LIBRAW_IO_ERROR:
        return ValueError(f"{path}: damaged image (the raw data ends early)")
    return ValueError(f"{path}: damaged image (the raw data is corrupt)")


def _text(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace").strip()


def _metadata(lib: ctypes.CDLL, handle: int, multipliers: Tuple[float, ...]) -> Dict[str, Any]:
    params = lib.libraw_get_iparams(handle).contents
    other = lib.libraw_get_imgother(handle).contents
    lens = lib.libraw_get_lensinfo(handle).contents
    return {
        "make": _text(params.make),
        "model": _text(params.model),
        "lens": _text(lens.Lens),
        "iso": float(other.iso_speed),
        "exposure_time": float(other.shutter),
        "aperture": float(other.aperture),
        "focal_length": float(other.focal_len),
        "capture_time": (
            datetime.datetime.fromtimestamp(other.timestamp) if other.timestamp > 0 else None
        ),
        "white_balance": multipliers,
    }


def read_raw(
    path: "os.PathLike[str] | str", *, white_balance: str = "camera"
) -> Tuple[npt.NDArray[np.uint16], Dict[str, Any]]:
    """Decodes a camera RAW file (CR2, CR3, NEF, ARW, DNG, ... as LibRaw reads them).

    Returns ``(pixels, metadata)``: pixels of shape (H, W, 3) in RGB order, or
    (H, W) for a monochrome sensor, uint16, linear in light with 65535 at
    the sensor's white level, sRGB primaries, cropped to the active area
    and upright; the same pixels as ``edof stack`` takes from the file.
    ``metadata`` holds ``make``, ``model``, ``lens``, ``iso``,
    ``exposure_time`` (seconds), ``aperture`` (f-number), ``focal_length``
    (mm), ``capture_time`` (a naive local ``datetime``, or None) and
    ``white_balance`` (the red, green, blue multipliers applied, green 1).

    ``white_balance``: ``"camera"`` (as shot; daylight where the camera
    recorded none) or ``"daylight"``. Raises ValueError for a damaged file
    or one that is not camera RAW ("PATH: damaged image (...)"), OSError if
    it cannot be opened, MemoryError when short of memory.
    """
    if white_balance not in _WHITE_BALANCES:
        raise ValueError(f"white_balance must be 'camera' or 'daylight', not {white_balance!r}")
    path = os.fspath(path)
    with open(path, "rb"):
        pass  # the system's reason, if it cannot be opened
    lib = _LIBRAW.handle()
    handle = lib.libraw_init(0)
    if not handle:
        raise MemoryError(f"{path}: not enough memory")
    ends_early = [False, False]  # damage found, and the data ending early

    def on_data_error(_data: Any, _file: Any, offset: int) -> None:
        ends_early[0] = True
        ends_early[1] = ends_early[1] or offset < 0

    callback = _DataError(on_data_error)
    try:
        lib.libraw_set_dataerror_handler(handle, callback, None)
        code = lib.libraw_open_file(handle, os.fsencode(path))
        opened = code == _LIBRAW_SUCCESS
        if opened:
            code = lib.libraw_unpack(handle)
        shot = tuple(lib.libraw_get_cam_mul(handle, i) for i in range(4))
        use_shot = white_balance == "camera" and all(m > 0 for m in shot[:3])
        if code == _LIBRAW_SUCCESS and not ends_early[0]:
            lib.libraw_set_output_bps(handle, 16)
            lib.libraw_set_gamma(handle, 0, 1.0)
            lib.libraw_set_gamma(handle, 1, 1.0)
            lib.libraw_set_no_auto_bright(handle, 1)
            lib.libraw_set_output_color(handle, _OUTPUT_SRGB_PRIMARIES)
            lib.libraw_set_demosaic(handle, _DEMOSAIC_AHD)
            if use_shot:
                for i, m in enumerate(shot):
                    lib.libraw_set_user_mul(handle, i, m)
            code = lib.libraw_dcraw_process(handle)
        image = None
        if code == _LIBRAW_SUCCESS and not ends_early[0]:
            status = ctypes.c_int(0)
            image = lib.libraw_dcraw_make_mem_image(handle, ctypes.byref(status))
            code = status.value if not image else code
        if code != _LIBRAW_SUCCESS or ends_early[0] or not image:
            raise _failure(path, opened, code, ends_early[1])
        try:
            p = image.contents
            if p.type != _LIBRAW_IMAGE_BITMAP or p.bits != 16 or p.colors not in (1, 3):
                raise ValueError(f"{path}: unsupported image (a RAW layout that is not grey or RGB)")
            data = ctypes.addressof(p) + _ProcessedImage.data.offset
            count = p.height * p.width * p.colors
            pixels = np.ctypeslib.as_array((ctypes.c_uint16 * count).from_address(data)).copy()
            shape = (p.height, p.width) if p.colors == 1 else (p.height, p.width, 3)
            pixels = pixels.reshape(shape)
        finally:
            lib.libraw_dcraw_clear_mem(image)
        # LibRaw leaves the multipliers it applied in pre_mul.
        applied = [lib.libraw_get_pre_mul(handle, i) for i in range(3)]
        multipliers = tuple(m / applied[1] for m in applied)
        return pixels, _metadata(lib, handle, multipliers)
    finally:
        lib.libraw_close(handle)
