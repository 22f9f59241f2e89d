# SPDX-License-Identifier: Apache-2.0
"""The package's version, read from include/edof.h, where it is written once
(CMake reads it there too); everything else is in pyproject.toml."""

import os
import re

from setuptools import setup

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "include", "edof.h")


def version() -> str:
    with open(HEADER, encoding="utf-8") as header:
        text = header.read()
    parts = [re.search(rf"^#define EDOF_VERSION_{part} ([0-9]+)$", text, re.M) for part in ("MAJOR", "MINOR", "PATCH")]
    if not all(parts):
        raise SystemExit(f"{HEADER} has no lines #define EDOF_VERSION_MAJOR/MINOR/PATCH N")
    return ".".join(p.group(1) for p in parts if p)


setup(version=version())
