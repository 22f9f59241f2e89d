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

CLI = os.environ.get("EDOF_CLI")
NEUTRAL = (0.55, 1.0, 0.7)  # the camera's neutral as shot: R, G, B
BLACK, WHITE, MARGIN = 512, 15000, 6
# sRGB's XYZ (D65) to RGB, as the camera's colour matrix: its colour is sRGB's.
XYZ_TO_RGB = np.linalg.inv(
    [[0.412453, 0.357580, 0.180423], [0.212671, 0.715160, 0.072169], [0.019334, 0.119193, 0.950227]]
)


def picture(height=48, width=80):
    """Smooth linear RGB, 5% to 60% of full scale: red rises to the right,
    green downwards, blue along the diagonal."""
    fy, fx = np.mgrid[0:height, 0:width] / [[[height - 1]], [[width - 1]]]
    rgb = np.stack([fx, fy, 1 - (fx + fy) / 2], axis=-1)
    return np.round((0.05 + 0.55 * rgb) * 65535).astype(np.uint16)


def rational(values, denominator=1000000):
    return [v for x in values for v in (int(round(x * denominator)), denominator)]


def write_dng(path, rgb, rows_lost=0):
    """A minimal DNG: `rgb` through an RGGB filter array, scaled by NEUTRAL,
    inside a black margin that the active area leaves out."""
    h, w = rgb.shape[0] + 2 * MARGIN, rgb.shape[1] + 2 * MARGIN
    sensor = np.full((h, w), BLACK, np.uint16)
    ys, xs = np.mgrid[MARGIN : MARGIN + rgb.shape[0], MARGIN : MARGIN + rgb.shape[1]]
    channel = np.where((ys % 2 == 0) & (xs % 2 == 0), 0, np.where((ys % 2 == 1) & (xs % 2 == 1), 2, 1))
    mosaic = np.take_along_axis(rgb, channel[..., None], axis=2)[..., 0] / 65535.0
    scale = np.take(NEUTRAL, channel)
    sensor[MARGIN:-MARGIN, MARGIN:-MARGIN] = np.round(BLACK + mosaic * scale * (WHITE - BLACK))
    tags = [
        (33421, 3, 2, (2, 2), True),  # CFARepeatPatternDim
        (33422, 1, 4, bytes([0, 1, 1, 2]), True),  # CFAPattern: RGGB
        (50706, 1, 4, bytes([1, 4, 0, 0]), True),  # DNGVersion
        (50708, 2, 0, "Edof Test Camera", True),  # UniqueCameraModel
        (50721, 10, 9, rational(XYZ_TO_RGB.ravel()), True),  # ColorMatrix1
        (50778, 3, 1, 21, True),  # CalibrationIlluminant1: D65
        (50728, 5, 3, rational(NEUTRAL), True),  # AsShotNeutral
        (50714, 3, 1, BLACK, True),  # BlackLevel
        (50717, 3, 1, WHITE, True),  # WhiteLevel
        (50829, 4, 4, (MARGIN, MARGIN, MARGIN + rgb.shape[0], MARGIN + rgb.shape[1]), True),
        (271, 2, 0, "Edof", True),  # Make
        (272, 2, 0, "Test Camera", True),  # Model
    ]
    data = sensor[: h - rows_lost] if rows_lost else sensor
    tifffile.imwrite(path, data, photometric=32803, extratags=tags, metadata=None)
    if rows_lost:  # the tags say the full height: the data ends early
        with tifffile.TiffFile(path) as tif:
            length = tif.pages[0].tags["ImageLength"]
            offset = length.valueoffset
        with open(path, "r+b") as f:
            f.seek(offset)
            f.write(np.uint16(h).tobytes() if length.dtype == 3 else np.uint32(h).tobytes())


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
