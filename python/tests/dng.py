# SPDX-License-Identifier: Apache-2.0
"""Minimal DNG files of a known picture, written with tifffile: the picture's
linear RGB through an RGGB colour filter array, scaled by the camera's
neutral, inside a black margin that the active area leaves out, with the DNG
tags that LibRaw needs. Decoding with the camera's white balance gives the
picture back, up to the demosaic and the sensor's 14 bits."""

import numpy as np
import tifffile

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
