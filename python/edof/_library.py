# SPDX-License-Identifier: Apache-2.0
"""Finding and loading edof's shared libraries, once per process.

Each library is looked for in this order: the file named by its environment
variable, the copy this module was built or installed with (``_location``,
which only a CMake build or install writes), then the system's own search
(``ctypes.util.find_library``, and ``dlopen`` by SONAME, which honours
``LD_LIBRARY_PATH`` and ``ld.so.cache``). A module installed with pip has no
``_location``: it relies on the variable or the system's search.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from typing import Callable, Iterator, Optional

try:
    from . import _location
except ImportError:  # installed by pip, not by the build
    _location = None  # type: ignore[assignment]


class _LinkMap(ctypes.Structure):
    """The start of glibc's struct link_map: the object's address and the
    file it was loaded from."""

    _fields_ = [("l_addr", ctypes.c_void_p), ("l_name", ctypes.c_char_p)]


_RTLD_DI_LINKMAP = 2


def _loaded_from(library: ctypes.CDLL, candidate: str) -> str:
    """The file `library` was loaded from, as an absolute path: the loader's
    own record (dlinfo), since a candidate loaded by SONAME names no
    directory; the candidate itself where the loader cannot say."""
    try:
        dlinfo = ctypes.CDLL(None).dlinfo
    except AttributeError:  # a C library without dlinfo
        return candidate
    dlinfo.restype = ctypes.c_int
    dlinfo.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
    link_map = ctypes.POINTER(_LinkMap)()
    if dlinfo(library._handle, _RTLD_DI_LINKMAP, ctypes.byref(link_map)) != 0 or not link_map:
        return candidate
    name = link_map.contents.l_name
    return os.path.abspath(os.fsdecode(name)) if name else candidate


class _Library:
    """One shared library, loaded on first use and prepared by `setup`."""

    def __init__(
        self,
        variable: str,
        location: str,
        name: str,
        soname: str,
        setup: Callable[[ctypes.CDLL], None],
    ) -> None:
        self._variable = variable
        self._location = location
        self._name = name
        self._soname = soname
        self._setup = setup
        self._lock = threading.Lock()
        self._handle: Optional[ctypes.CDLL] = None
        self._path: Optional[str] = None

    def _candidates(self) -> Iterator[str]:
        given = os.environ.get(self._variable)
        if given:
            yield given
        built = getattr(_location, self._location, None)
        if built and os.path.exists(built):
            yield built
        found = ctypes.util.find_library(self._name)
        if found:
            yield found
        yield self._soname

    def handle(self) -> ctypes.CDLL:
        """The loaded library; raises OSError naming every place tried."""
        with self._lock:
            if self._handle is None:
                errors = []
                for candidate in self._candidates():
                    try:
                        library = ctypes.CDLL(candidate)  # CDLL calls drop the GIL
                        self._setup(library)
                    except (OSError, AttributeError) as e:
                        errors.append(f"{candidate}: {e}")
                        continue
                    self._handle, self._path = library, _loaded_from(library, candidate)
                    break
                else:
                    raise OSError(
                        f"cannot load {self._soname} (set {self._variable} to its path): "
                        + "; ".join(errors)
                    )
            return self._handle

    def path(self) -> str:
        """The file the library was loaded from (an absolute path), loading
        it if need be."""
        self.handle()
        assert self._path is not None
        return self._path


def version() -> str:
    """The version of the build or install this module belongs to."""
    if _location is not None:
        return str(_location.VERSION)
    from importlib import metadata

    try:
        return metadata.version("edof")
    except metadata.PackageNotFoundError:
        return "unknown"
