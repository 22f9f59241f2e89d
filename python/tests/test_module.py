# SPDX-License-Identifier: Apache-2.0
"""The module as it is laid out and as it finds its libraries: only its own
files in its directory; the libraries' paths absolute, however found."""

import os
import subprocess
import sys

import edof

MODULE_FILES = {
    "__init__.py",
    "_disagreement.py",
    "_engine.py",
    "_focus_map.py",
    "_fuse.py",
    "_library.py",
    "_location.py",
    "_progress.py",
    "_raw.py",
    "_spool.py",
    "_stack.py",
    "dask.py",
    "py.typed",
}


def test_the_package_directory_holds_only_the_module():
    here = os.path.dirname(edof.__file__)
    found = set(os.listdir(here)) - {"__pycache__"}
    # The build's copy and the installed one have _location.py; pip's not.
    assert found - MODULE_FILES == set(), f"stray files in {here}"
    assert MODULE_FILES - found <= {"_location.py"}


def test_libraries_found_by_the_loader_are_named_by_their_path():
    # The sources' copy of the module has no _location: the loader's search
    # (LD_LIBRARY_PATH) finds the build's libraries by SONAME alone.
    source = os.path.join(os.path.dirname(__file__), "..")
    build = os.path.dirname(edof.stack_library_path())
    environment = dict(os.environ, PYTHONPATH=source, LD_LIBRARY_PATH=build, EDOF_LIBRARY="", EDOF_STACK_LIBRARY="")
    shown = subprocess.run(
        [sys.executable, "-c", "import edof; print(edof.__file__); print(edof.library_path()); print(edof.stack_library_path())"],
        env=environment, capture_output=True, text=True, check=True, cwd="/",
    ).stdout.split()
    assert os.path.dirname(os.path.dirname(shown[0])) == os.path.abspath(source)
    assert shown[1:] == [os.path.join(build, "libedof.so.1"), os.path.join(build, "libedofstack.so.1")]
