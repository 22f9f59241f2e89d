# SPDX-License-Identifier: Apache-2.0
"""edof: focus maps and focus stacking for extended depth of field.

A thin binding, through ctypes, of two shared libraries: libedof (the
focus-measure map) and libedofstack (the stacking engine). There is no
compiled code of its own; the values are the libraries', bit for bit.

    import edof
    focus = edof.focus_map(image)      # (H, W, 3) uint8 -> (H, W) float32
    result = edof.stack(frames)        # frames: (N, H, W[, C]), a list or an iterator
    result.composite, result.index     # the fused image and the chosen frames
    edof.fuse(frames, index, result.transforms, result.gains)  # an edited index's composite

Functions
---------
focus_map(image, out=None)
    The focus-measure map of an 8-bit three-channel image.
stack(frames, *, window=13, consistency=9, align='similarity', ...)
    Fuses a focus stack (uint8 or uint16; grey, RGB or RGBA) into one image
    sharp everywhere; returns a StackResult.
fuse(frames, index, transforms=None, gains=None, *, threads=None)
    The composite that a given index (a stack's, edited or not) gives.
disagreement(frames, index, transforms=None, gains=None, *, window=13, ...)
    Where the index's choice is contested (0 to 255 a pixel): a frame far
    from the chosen one is as sharp there and shows something else.
read_raw(path, *, white_balance='camera')
    A camera RAW file (through LibRaw) as 16-bit linear RGB and its
    metadata: the pixels that ``edof stack`` fuses.
registered_frame(frames, frame, transforms=None, gains=None, *, threads=None)
    One frame in the result's geometry and exposure, as fuse takes it.
library_path(), stack_library_path()
    The files the libraries were loaded from.

For stacks larger than memory, ``edof.dask`` (``import edof.dask``) runs the
same computation tile by tile on dask arrays, with the same result.

The libraries are found through ``EDOF_LIBRARY`` and ``EDOF_STACK_LIBRARY``
(paths of the files) if set, then where the build or install put them, then
the system's search (``LD_LIBRARY_PATH``, ``ld.so.cache``). Every call into a
library releases the GIL, so threads run in parallel.
"""

from ._focus_map import focus_map, library_path
from ._library import version as _version
from ._engine import MAX_FRAMES, MAX_THREADS, stack_library_path
from ._progress import Progress
from ._raw import read_raw
from ._stack import StackResult, stack
from ._fuse import fuse, registered_frame
from ._disagreement import disagreement

__version__: str = _version()
__all__ = [
    "MAX_FRAMES",
    "MAX_THREADS",
    "Progress",
    "StackResult",
    "disagreement",
    "focus_map",
    "fuse",
    "library_path",
    "read_raw",
    "registered_frame",
    "stack",
    "stack_library_path",
    "__version__",
]
