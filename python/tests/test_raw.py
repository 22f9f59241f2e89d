# SPDX-License-Identifier: Apache-2.0
"""edof.read_raw: DNG files written here of a known picture decode back to
it, with the camera's white balance or daylight's, to the pixels that the
command line fuses; damaged files are refused naming the file."""

import os
import subprocess

import numpy as np
import pytest
import tifffile

import edof
from dng import NEUTRAL, picture, write_dng

CLI = os.environ.get("EDOF_CLI")


def interior_difference(a, b, border=2):
    d = np.abs(a.astype(np.int64) - b.astype(np.int64))[border:-border, border:-border]
    return d.max(), d.mean()


def test_decodes_to_the_picture_with_the_cameras_white_balance(tmp_path):
    rgb = picture()
    write_dng(tmp_path / "shot.dng", rgb)
    pixels, metadata = edof.read_raw(tmp_path / "shot.dng")
    assert pixels.dtype == np.uint16 and pixels.shape == rgb.shape
    largest, mean = interior_difference(pixels, rgb)
    assert largest < 200 and mean < 20, (largest, mean)
    assert metadata["make"] == "Edof" and metadata["model"] == "Test Camera"
    np.testing.assert_allclose(metadata["white_balance"], [1 / n for n in NEUTRAL], rtol=1e-4)


def test_daylight_leaves_the_sensors_own_colour(tmp_path):
    rgb = picture()
    write_dng(tmp_path / "shot.dng", rgb)
    pixels, metadata = edof.read_raw(str(tmp_path / "shot.dng"), white_balance="daylight")
    ratio = pixels.reshape(-1, 3).mean(axis=0) / rgb.reshape(-1, 3).mean(axis=0)
    np.testing.assert_allclose(ratio, NEUTRAL, atol=0.01)
    np.testing.assert_allclose(metadata["white_balance"], [1, 1, 1], atol=1e-3)


def test_same_pixels_as_the_command_line(tmp_path):
    if not CLI:
        pytest.skip("EDOF_CLI is not set")
    write_dng(tmp_path / "shot.dng", picture())
    out = tmp_path / "out.tif"
    run = subprocess.run([CLI, "stack", "-q", "--raw-output", "linear", "-o", str(out), str(tmp_path / "shot.dng")],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    pixels, _ = edof.read_raw(tmp_path / "shot.dng")
    np.testing.assert_array_equal(tifffile.imread(out), pixels)


def test_damaged_and_foreign_files_are_refused(tmp_path):
    write_dng(tmp_path / "short.dng", picture(), rows_lost=20)
    (tmp_path / "text.nef").write_bytes(b"not a picture at all\n")
    with pytest.raises(ValueError, match=r"short\.dng: damaged image \(the raw data ends early\)"):
        edof.read_raw(tmp_path / "short.dng")
    with pytest.raises(ValueError, match=r"text\.nef: cannot read image \(not a camera RAW file\)"):
        edof.read_raw(tmp_path / "text.nef")
    with pytest.raises(FileNotFoundError):
        edof.read_raw(tmp_path / "missing.dng")
    with pytest.raises(ValueError, match="white_balance"):
        edof.read_raw(tmp_path / "short.dng", white_balance="tungsten")
