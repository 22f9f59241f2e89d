#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""What `edof stack` costs beside the decoding of its frames: per stack and
per setting (all the CPUs, or under taskset), for each program given, the
best wall time of several runs, the CPU time a run takes, the most threads
at once and the peak resident memory (as threads_benchmark.py measures
them); and the time to decode every frame once on the same CPUs, on as
many threads (Pillow, on libjpeg-turbo and zlib as edof's decoders are).

    decode_benchmark.py RUNS OUT STACK_DIR... -- NAME=EDOF...
"""
import glob
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from threads_benchmark import measure  # noqa: E402

SETTINGS = [
    ("all CPUs", []),
    ("taskset -c 0,1", ["taskset", "-c", "0,1"]),
]


def decode_all(frames):
    """Best of three wall seconds to decode `frames` once, one thread per CPU
    this process may use."""
    from PIL import Image

    def decode(path):
        with Image.open(path) as image:
            image.load()

    threads = len(os.sched_getaffinity(0))
    best = None
    for _ in range(3):
        start = time.monotonic()
        with ThreadPoolExecutor(threads) as pool:
            list(pool.map(decode, frames))
        wall = time.monotonic() - start
        best = wall if best is None else min(best, wall)
    return best


def frames_of(directory):
    return sorted(glob.glob(os.path.join(directory, "frame_*.jpg")) +
                  glob.glob(os.path.join(directory, "frame_*.png")))


def main():
    split = sys.argv.index("--")
    runs, out, stacks = int(sys.argv[1]), sys.argv[2], sys.argv[3:split]
    programs = [p.split("=", 1) for p in sys.argv[split + 1:]]
    print(f"{os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f} at the start")
    print(f"| stack | setting | program | wall s (best of {runs}) | CPU s a run "
          "| most threads | peak RSS MiB |")
    print("|---|---|---|---|---|---|---|")
    decoding = []
    for stack in stacks:
        frames = frames_of(stack)
        name = f"{os.path.basename(stack)} ({len(frames)})"
        for what, prefix in SETTINGS:
            seconds = subprocess.run(
                prefix + [sys.executable, __file__, "--decode"] + frames,
                check=True, capture_output=True, text=True).stdout.strip()
            decoding.append(f"| {name} | {what} | {seconds} |")
            for program, edof in programs:
                # Each in a process of its own, so that the children's usage
                # is this setting's alone.
                line = subprocess.run(
                    [sys.executable, __file__, "--one", str(runs), "--"] +
                    prefix + [edof, "stack", "-q", "-o", out] + frames,
                    check=True, capture_output=True, text=True).stdout.strip()
                print(f"| {name} | {what} | {program} | {line} |", flush=True)
    print()
    print("| stack | setting | decoding every frame once, s (best of 3) |")
    print("|---|---|---|")
    for line in decoding:
        print(line)
    print(f"\nload {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--one":
        wall, cpu, most, peak = measure(sys.argv[4:], int(sys.argv[2]))
        print(f"{wall:.2f} | {cpu:.1f} | {most} | {peak:.0f}")
    elif len(sys.argv) > 1 and sys.argv[1] == "--decode":
        print(f"{decode_all(sys.argv[2:]):.2f}")
    else:
        main()
