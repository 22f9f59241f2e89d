#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The threads of `edof stack`: per setting of --threads (and under taskset),
the best wall time of several runs, the CPU time a run takes, the most
threads the process runs at once (sampled from /proc/PID/task every 2 ms)
and its peak resident memory.

    threads_benchmark.py EDOF OUT RUNS FRAME...
"""
import os
import resource
import subprocess
import sys
import time

# (what, command prefix, edof options)
SETTINGS = [
    ("--threads 1", [], ["--threads", "1"]),
    ("--threads 2", [], ["--threads", "2"]),
    ("default", [], []),
    ("default under taskset -c 0", ["taskset", "-c", "0"], []),
    ("default under taskset -c 0,1", ["taskset", "-c", "0,1"], []),
]


def measure(command, runs):
    """Best wall s, CPU s a run, most threads, peak RSS MiB."""
    best, most, cpu, peak = None, 0, 0.0, 0
    for _ in range(runs):
        start = time.monotonic()
        child = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
        while child.poll() is None:
            try:
                most = max(most, len(os.listdir(f"/proc/{child.pid}/task")))
            except FileNotFoundError:
                pass
            time.sleep(0.002)
        wall = time.monotonic() - start
        if child.returncode != 0:
            sys.exit(f"failed: {' '.join(command)}: "
                     f"{child.stderr.read().decode().strip()}")
        best = wall if best is None else min(best, wall)
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (usage.ru_utime + usage.ru_stime) / runs
    peak = usage.ru_maxrss / 1024
    return best, cpu, most, peak


def main():
    edof, out, runs, frames = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    print(f"{len(frames)} frames; {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}")
    print("| setting | wall s (best of %d) | CPU s a run | most threads | peak RSS MiB |" % runs)
    print("|---|---|---|---|---|")
    for what, prefix, options in SETTINGS:
        # Each setting in a process of its own, so that the children's
        # usage is this setting's alone.
        line = subprocess.run(
            [sys.executable, __file__, "--one", str(runs), "--"] + prefix +
            [edof, "stack"] + options + ["-o", out] + frames,
            check=True, capture_output=True, text=True).stdout.strip()
        print(f"| {what} | {line} |")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--one":
        wall, cpu, most, peak = measure(sys.argv[4:], int(sys.argv[2]))
        print(f"{wall:.2f} | {cpu:.1f} | {most} | {peak:.0f}")
    else:
        main()
