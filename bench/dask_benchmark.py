# SPDX-License-Identifier: Apache-2.0
"""edof.dask.stack on a whole-slide z-stack in zarr, on LocalClusters of 1, 2
and 4 worker processes: throughput per worker count, each worker's peak
memory against its limit, and the result against the in-memory call on a
crop that spans tile seams and the image's corner.

    python3 bench/dask_benchmark.py --dir build/dask-bench [--size 20000]
        [--planes 8] [--channels 1] [--tile 2048] [--workers 1,2,4]
        [--memory-limit 4GiB] [--keep]
"""

import argparse
import logging
import multiprocessing
import os
import shutil
import sys
import threading
import time

import dask
import dask.array as da
import distributed
import numpy as np
import psutil
import zarr

import edof
import edof.dask


def scene_tile(seed, shape, planes, channels):
    """One tile of the synthetic stack: a noise texture, each plane sharp
    where the tile's depth (a slope with ripples) is near the plane and box
    blurred by up to 3 pixels elsewhere."""
    rng = np.random.default_rng(seed)
    height, width = shape
    texture = rng.integers(0, 256, size=(height, width, channels), dtype=np.uint8).astype(np.float32)
    blurs = [texture]
    for radius in (1, 2, 3):
        size = 2 * radius + 1
        padded = np.pad(texture, ((radius, radius), (radius, radius), (0, 0)), mode="edge")
        rows = np.cumsum(np.pad(padded, ((1, 0), (0, 0), (0, 0))), axis=0, dtype=np.float64)
        rows = rows[size:] - rows[:-size]
        cols = np.cumsum(np.pad(rows, ((0, 0), (1, 0), (0, 0))), axis=1)
        blurs.append(((cols[:, size:] - cols[:, :-size]) / (size * size)).astype(np.float32))
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    depth = (planes - 1) * (0.5 + 0.4 * np.sin(x / 397.0 + seed) * np.cos(y / 311.0))
    tile = np.empty((planes, height, width, channels), np.uint8)
    for k in range(planes):
        radius = np.clip(np.abs(depth - k).round().astype(np.int8), 0, 3)
        plane = np.choose(radius[..., None], blurs)
        tile[k] = plane.round().astype(np.uint8)
    return tile


def _write_tile(job):
    path, y, x, shape, planes, channels = job
    store = zarr.open(path, mode="r+")
    tile = scene_tile(y * 100003 + x, shape, planes, channels)
    store[:, y : y + shape[0], x : x + shape[1]] = tile if channels > 1 else tile[..., 0]


def make_stack(path, size, planes, channels, tile):
    """Writes the stack tile by tile, in parallel, plane chunks of one tile."""
    shape = (planes, size, size) + ((channels,) if channels > 1 else ())
    chunks = (1, tile, tile) + ((channels,) if channels > 1 else ())
    zarr.open(path, mode="w", shape=shape, chunks=chunks, dtype=np.uint8)
    jobs = [
        (path, y, x, (min(tile, size - y), min(tile, size - x)), planes, channels)
        for y in range(0, size, tile)
        for x in range(0, size, tile)
    ]
    with multiprocessing.get_context("spawn").Pool(min(len(jobs), os.cpu_count() or 1)) as pool:
        pool.map(_write_tile, jobs, chunksize=1)


class PeakMemory:
    """Samples the resident memory of this process's children (the workers
    and their nannies) every 50 ms; keeps each one's peak."""

    def __init__(self):
        self.peaks = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        me = psutil.Process()
        while not self._stop.is_set():
            for child in me.children(recursive=True):
                try:
                    rss = child.memory_info().rss
                except psutil.Error:
                    continue
                self.peaks[child.pid] = max(self.peaks.get(child.pid, 0), rss)
            time.sleep(0.05)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def run(stack_path, out_dir, workers, memory_limit):
    """One stack of the whole array on `workers` workers: (seconds, peaks)."""
    frames = da.from_zarr(stack_path)
    result = edof.dask.stack(frames)
    tile = frames.chunksize[1]
    targets = [
        zarr.open(os.path.join(out_dir, name), mode="w", shape=array.shape, chunks=(tile, tile) + array.shape[2:],
                  dtype=array.dtype)
        for name, array in (("composite.zarr", result.composite), ("index.zarr", result.index))
    ]
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, memory_limit=memory_limit,
                                  dashboard_address=None, silence_logs=logging.ERROR) as cluster, \
            distributed.Client(cluster) as client:
        client.run(lambda: __import__("edof").stack_library_path())  # libraries loaded before the clock starts
        worker_pids = set(client.run(os.getpid).values())
        with PeakMemory() as memory:
            start = time.perf_counter()
            da.store([result.composite, result.index], targets, lock=False)
            seconds = time.perf_counter() - start
    return seconds, [memory.peaks.get(pid, 0) for pid in sorted(worker_pids)]


def check_crop(stack_path, out_dir, crop):
    """The dask result on [0, crop)^2 against edof.stack in memory on the same
    region plus a halo on its inner sides (the corner keeps the real edges)."""
    halo = edof.dask.stack_halo()
    frames = zarr.open(stack_path, mode="r")[:, : crop + halo, : crop + halo]
    want = edof.stack(frames, align=None)
    composite = zarr.open(os.path.join(out_dir, "composite.zarr"), mode="r")[:crop, :crop]
    index = zarr.open(os.path.join(out_dir, "index.zarr"), mode="r")[:crop, :crop]
    return (np.array_equal(composite, want.composite[:crop, :crop]) and np.array_equal(index, want.index[:crop, :crop]))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="scratch directory on local disk (removed afterwards)")
    parser.add_argument("--size", type=int, default=20000, help="side of each plane in pixels")
    parser.add_argument("--planes", type=int, default=8)
    parser.add_argument("--channels", type=int, choices=(1, 3), default=1)
    parser.add_argument("--tile", type=int, default=2048, help="side of a chunk")
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--memory-limit", default="4GiB", help="per worker")
    parser.add_argument("--crop", type=int, default=3000, help="side of the checked crop")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = parser.parse_args()

    pixels = args.size * args.size
    need = pixels * (args.planes * args.channels + args.channels + 2) * 1.1  # stack and outputs, uncompressed
    os.makedirs(args.dir, exist_ok=True)
    free = shutil.disk_usage(args.dir).free
    if free < need:
        sys.exit(f"dask_benchmark: {args.dir} has {free / 1e9:.1f} GB free, the benchmark needs {need / 1e9:.1f} GB")
    limit = dask.utils.parse_bytes(args.memory_limit)
    stack_path = os.path.join(args.dir, "stack.zarr")
    try:
        start = time.perf_counter()
        make_stack(stack_path, args.size, args.planes, args.channels, args.tile)
        print(f"stack: {args.planes} planes of {args.size} x {args.size} x {args.channels} uint8 in zarr, "
              f"chunks of {args.tile}, written in {time.perf_counter() - start:.0f} s")
        print(f"halo {edof.dask.stack_halo()} px; engine threads per task 1; per-worker memory limit "
              f"{limit / 2**30:.1f} GiB")
        baseline = None
        for workers in [int(w) for w in args.workers.split(",")]:
            out_dir = os.path.join(args.dir, f"out-{workers}")
            seconds, peaks = run(stack_path, out_dir, workers, limit)
            baseline = baseline or (seconds, workers)
            print(f"{workers} worker(s): {seconds:6.1f} s, {pixels / 1e6 / seconds:6.1f} MP/s of composite "
                  f"({pixels * args.planes / 1e6 / seconds:6.1f} MP/s of frames), x{baseline[0] / seconds:.2f} of {baseline[1]} worker(s); "
                  f"peak worker memory {max(peaks) / 2**20:.0f} MiB ({max(peaks) / limit:.0%} of the limit)")
            same = check_crop(stack_path, out_dir, min(args.crop, args.size))
            print(f"  crop [0, {args.crop})^2 equal to edof.stack in memory: {same}")
            if not same:
                sys.exit(1)
            shutil.rmtree(out_dir)
    finally:
        if not args.keep:
            shutil.rmtree(args.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
