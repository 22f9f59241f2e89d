# SPDX-License-Identifier: Apache-2.0
"""edof.disagreement: where a stack's choice is contested, by libedofstack's
EdofStackDisagreement."""

from __future__ import annotations

import ctypes
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

from ._engine import _HostSource, _raise
from ._focus_map import LIBEDOF
from ._fuse import _bound_call, _FuseRequest, _Prepared
from ._stack import _flag, _integer


class _DisagreementRequest(ctypes.Structure):
    _fields_ = [
        ("fuse", _FuseRequest),
        ("window", ctypes.c_int),
        ("linear_light", ctypes.c_int),
        ("focus_map", ctypes.c_void_p),
    ]


def disagreement(
    frames: Any,
    index: npt.ArrayLike,
    transforms: Optional[npt.ArrayLike] = None,
    gains: Optional[npt.ArrayLike] = None,
    *,
    window: int = 13,
    linear_light: bool = False,
    threads: Optional[int] = None,
) -> np.ndarray:
    """Where the choice of `index` is contested: 0 (agreed) to 255 per pixel.

    At each pixel, the sharpest frame at least two places from the chosen
    one in the stack (by the focus score that `stack` uses, each frame
    matched and resampled as `fuse` takes it) is the rival: the map is high
    where the rival is about as sharp as the chosen frame and its pixel
    differs from the chosen one's (a bristle over the background, a moving
    part, a halo beside a silhouette), and 0 where nothing contests the
    choice. edof_stack.h defines it exactly.

    Parameters
    ----------
    frames, index, transforms, gains, threads
        As for `fuse`; every frame is read, once, in order (none for fewer
        than three frames).
    window, linear_light
        As given to `stack`.

    Returns
    -------
    ndarray of uint8, shape (height, width)

    Raises
    ------
    TypeError, ValueError
        As `fuse` does.
    """
    prepared = _Prepared("disagreement", frames, index, transforms, gains, threads)
    request = _DisagreementRequest()
    request.fuse = prepared.request
    request.window = _integer("window", window, 1, 255)
    request.linear_light = _flag("linear_light", linear_light)
    request.focus_map = ctypes.cast(LIBEDOF.handle().ExtendDeepOfField, ctypes.c_void_p).value
    contested = np.empty(prepared.shape[:2], dtype=np.uint8)
    host = _HostSource(prepared.get)
    library = _bound_call("EdofStackDisagreement", _DisagreementRequest)
    code = library.EdofStackDisagreement(
        ctypes.byref(request), host.source, host.release, None, contested.ctypes.data, contested[0].nbytes
    )
    host.done(code)
    if code:
        text = library.EdofStackDisagreementMessage()
        _raise(code, text.decode("utf-8", "replace") if text else "the map failed")
    return contested
