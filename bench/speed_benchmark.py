#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A whole `edof stack` run against the time to decode its frames and
against the peers, side by side in one run:

    speed_benchmark.py [--runs N] [--peer-runs N] [--no-peers]
                       [--compare NAME=EDOF]... EDOF WORK KIND:DIR...

KIND is "still" (the peer is enfuse's focus recipe) or "moved" (hugin's
align_image_stack -m, then that recipe). Per stack and per set of cores (all,
then taskset -c 0,1): the best wall time of N runs, the CPU time a run
takes and the peak resident memory of edof; the best time to decode every
frame once on the same cores (OpenCV's imread on as many threads as cores);
and the peer's wall time. The output is written in the frames' own format.
Each --compare program (another build, say) is measured the same way,
beside EDOF, in the same run.
"""
import argparse
import concurrent.futures
import glob
import os
import resource
import shutil
import subprocess
import sys
import time

import cv2

CORE_SETS = [("all cores", None), ("2 cores", "0,1")]
ENFUSE_FOCUS = ["--exposure-weight=0", "--saturation-weight=0",
                "--contrast-weight=1", "--hard-mask"]


def run_once(command, cores):
    """Wall s, CPU s and peak RSS MiB of one run of `command` on `cores`."""
    prefix = ["taskset", "-c", cores] if cores else []
    # Each run in a process of its own, so that its usage is its own.
    probe = ("import resource, subprocess, sys, time\n"
             "t = time.monotonic()\n"
             "r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL,"
             " stderr=subprocess.PIPE)\n"
             "w = time.monotonic() - t\n"
             "u = resource.getrusage(resource.RUSAGE_CHILDREN)\n"
             "if r.returncode: sys.exit(r.stderr.decode().strip())\n"
             "print(w, u.ru_utime + u.ru_stime, u.ru_maxrss / 1024)\n")
    done = subprocess.run([sys.executable, "-c", probe] + prefix + command,
                          capture_output=True, text=True)
    if done.returncode:
        sys.exit(f"failed: {' '.join(command)}: {done.stderr.strip()}")
    wall, cpu, peak = (float(v) for v in done.stdout.split())
    return wall, cpu, peak


def best_of(command, cores, runs):
    results = [run_once(command, cores) for _ in range(runs)]
    return min(r[0] for r in results), sum(r[1] for r in results) / runs, \
        max(r[2] for r in results)


def decode_all(frames, cores, runs):
    """Best wall s to decode every frame once on `cores`."""
    if cores:
        os.sched_setaffinity(0, {int(c) for c in cores.split(",")})
    workers = len(os.sched_getaffinity(0))
    cv2.setNumThreads(1)
    best = None
    for _ in range(runs):
        start = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            for image in pool.map(
                    lambda f: cv2.imread(f, cv2.IMREAD_UNCHANGED), frames):
                if image is None:
                    sys.exit(f"cannot decode {frames}")
        wall = time.monotonic() - start
        best = wall if best is None else min(best, wall)
    os.sched_setaffinity(0, range(os.cpu_count()))
    return best


def peer_command(kind, frames, work):
    fused = os.path.join(work, "peer.tif")
    if kind == "still":
        return [["enfuse"] + ENFUSE_FOCUS + ["-o", fused] + frames]
    prefix = os.path.join(work, "ais_")
    return [["align_image_stack", "-m", "-a", prefix] + frames,
            ["sh", "-c", " ".join(["enfuse"] + ENFUSE_FOCUS +
                                  ["-o", fused, prefix + "*.tif"])]]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--peer-runs", type=int, default=1)
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--compare", action="append", default=[],
                        metavar="NAME=EDOF")
    parser.add_argument("edof")
    parser.add_argument("work")
    parser.add_argument("stacks", nargs="+")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    print(f"{os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f} at the start",
          flush=True)
    programs = [("edof", args.edof)] + [c.split("=", 1) for c in args.compare]
    print("| stack | cores | program | wall s (best of %d) | CPU s a run "
          "| peak MiB | decode all frames s | / decode | peer s | / peer |"
          % args.runs)
    print("|---|---|---|---|---|---|---|---|---|---|")
    for stack in args.stacks:
        kind, directory = stack.split(":", 1)
        frames = sorted(glob.glob(os.path.join(directory, "frame_*.*")))
        extension = os.path.splitext(frames[0])[1]
        out = os.path.join(args.work, "fused" + extension)
        name = f"{os.path.basename(directory.rstrip('/'))}, {len(frames)} frames"
        for what, cores in CORE_SETS:
            decode = decode_all(frames, cores, args.runs)
            peer_wall = None
            if not args.no_peers and cores is None:
                peer_wall = min(
                    sum(run_once(c, cores)[0]
                        for c in peer_command(kind, frames, args.work))
                    for _ in range(args.peer_runs))
                for leftover in glob.glob(os.path.join(args.work, "ais_*")):
                    os.remove(leftover)
            for program, edof in programs:
                wall, cpu, peak = best_of([edof, "stack", "-o", out] + frames,
                                          cores, args.runs)
                peer, ratio = "-", "-"
                if peer_wall:
                    peer, ratio = f"{peer_wall:.1f}", f"{wall / peer_wall:.3f}"
                print(f"| {name} | {what} | {program} | {wall:.2f} | {cpu:.1f} "
                      f"| {peak:.0f} | {decode:.2f} | {wall / decode:.1f} "
                      f"| {peer} | {ratio} |", flush=True)
    print(f"\nload {os.getloadavg()[0]:.1f} at the end")
    shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
