# SPDX-License-Identifier: Apache-2.0
"""Frames of a one-shot iterator kept for the engine's finish."""

from __future__ import annotations

import tempfile
from typing import IO, Optional, Tuple

import numpy as np


class _Spool:
    """Frames of a one-shot iterator, kept in an unnamed temporary file so
    that the finish can have them again; nothing is left on disk after."""

    def __init__(self) -> None:
        self._file: Optional[IO[bytes]] = tempfile.TemporaryFile(prefix="edof-stack-")
        self._frames: Optional[np.memmap] = None
        self._count = 0

    def append(self, i: int, frame: np.ndarray) -> None:
        assert self._file is not None
        try:
            self._file.write(np.ascontiguousarray(frame).data)
        except OSError as e:
            raise OSError(
                e.errno, f"frame {i}: cannot keep it in a temporary file ({tempfile.gettempdir()}): {e.strerror}"
            ) from e
        self._count += 1

    def seal(self, shape: Tuple[int, ...], dtype: np.dtype) -> None:
        """Maps the file once every frame (of `shape` and `dtype`) is in."""
        assert self._file is not None
        try:
            self._file.flush()
        except OSError as e:
            raise OSError(
                e.errno, f"cannot keep the frames in a temporary file ({tempfile.gettempdir()}): {e.strerror}"
            ) from e
        self._frames = np.memmap(self._file, dtype=dtype, mode="r", shape=(self._count,) + shape)

    def __len__(self) -> int:
        return self._count

    def __getitem__(self, i: int) -> np.ndarray:
        assert self._frames is not None
        return self._frames[i]

    def close(self) -> None:
        self._frames = None
        if self._file is not None:
            self._file.close()
            self._file = None
