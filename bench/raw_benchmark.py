# SPDX-License-Identifier: Apache-2.0
"""What RAW frames cost `edof stack`: a synthetic stack of 8 frames
(edof_stack_tool make) made into DNG files (python/tests/dng.py) and into
16-bit TIFF files of the very pixels that LibRaw decodes from them, each
fused with `edof stack --raw-output linear --linear-light` (the same composite either way,
checked); the difference of the wall times against LibRaw's own decoding
time for the 8 files (edof.read_raw, one after another). Best of --runs.

    python3 bench/raw_benchmark.py BUILD_DIR [--size WxH] [--runs N]
"""

import argparse
import glob
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import tifffile
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python", "tests"))

from dng import write_dng  # noqa: E402


def best(runs, work):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--size", default="3000x2000")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import edof

    cli = os.path.join(args.build, "edof")
    with tempfile.TemporaryDirectory() as work:
        made = os.path.join(work, "made")
        os.mkdir(made)
        subprocess.run([os.path.join(args.build, "edof_stack_tool"), "make", "--out", made,
                        "--size", args.size, "--frames", "8"], check=True)
        dngs, tiffs = [], []
        for i, png in enumerate(sorted(glob.glob(os.path.join(made, "frame_*.png")))):
            encoded = np.asarray(Image.open(png).convert("RGB"), np.float64) / 255
            linear = np.round(encoded**2.2 * 0.6 * 65535).astype(np.uint16)
            dngs.append(os.path.join(work, f"frame_{i}.dng"))
            write_dng(dngs[-1], linear)
        decode = best(args.runs, lambda: [edof.read_raw(p) for p in dngs])
        for i, dng in enumerate(dngs):
            tiffs.append(os.path.join(work, f"frame_{i}.tif"))
            tifffile.imwrite(tiffs[-1], edof.read_raw(dng)[0], photometric="rgb")

        def fuse(frames, out):
            # The TIFFs hold the same linear light, scored as RAW frames are.
            return lambda: subprocess.run([cli, "stack", "-q", "--raw-output", "linear", "--linear-light",
                                           "-o", out, *frames], check=True)

        from_raw = best(args.runs, fuse(dngs, os.path.join(work, "raw.tif")))
        from_tiff = best(args.runs, fuse(tiffs, os.path.join(work, "tiff.tif")))
        same = np.array_equal(tifffile.imread(os.path.join(work, "raw.tif")),
                              tifffile.imread(os.path.join(work, "tiff.tif")))
    print(f"8 frames of {args.size}, {os.cpu_count()} cores, best of {args.runs}")
    print(f"  LibRaw decoding, 8 files one after another: {decode:6.2f} s")
    print(f"  edof stack on the DNG files:                {from_raw:6.2f} s")
    print(f"  edof stack on TIFFs of the same pixels:     {from_tiff:6.2f} s")
    print(f"  RAW's cost: {from_raw - from_tiff:5.2f} s, {(from_raw - from_tiff) / decode:4.2f}x LibRaw's decoding"
          f" (goal: at most 1); composites {'identical' if same else 'DIFFER'}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
