# SPDX-License-Identifier: Apache-2.0
"""The package's version, read from include/edof.h, where it is written once
(CMake reads it there too), and where setuptools works; everything else is
in pyproject.toml."""

import atexit
import os
import re
import shutil
import tempfile

from setuptools import setup

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "include", "edof.h")


def version() -> str:
    with open(HEADER, encoding="utf-8") as header:
        text = header.read()
    parts = [re.search(rf"^#define EDOF_VERSION_{part} ([0-9]+)$", text, re.M) for part in ("MAJOR", "MINOR", "PATCH")]
    if not all(parts):
        raise SystemExit(f"{HEADER} has no lines #define EDOF_VERSION_MAJOR/MINOR/PATCH N")
    return ".".join(p.group(1) for p in parts if p)


# setuptools' working files (build/, edof.egg-info) go to a directory of
# their own, gone when the build's process ends: `pip install ./python`
# leaves the source tree as it was.
WORK = tempfile.mkdtemp(prefix="edof-setuptools-")
atexit.register(shutil.rmtree, WORK, True)

setup(
    version=version(),
    options={
        "build": {"build_base": os.path.join(WORK, "build")},
        "egg_info": {"egg_base": WORK},
    },
)
