#!/usr/bin/env python3
"""Runs a command several times; prints the median wall time (s) and the
largest peak resident memory (MiB) of the runs: `measure.py RUNS -- CMD...`."""
import os
import statistics
import subprocess
import sys
import time

runs = int(sys.argv[1])
cmd = sys.argv[sys.argv.index("--") + 1:]
walls, peaks = [], []
for _ in range(runs):
    t0 = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    walls.append(time.perf_counter() - t0)
    peaks.append(usage.ru_maxrss / 1024.0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"command failed: {' '.join(cmd)}")
print(f"{statistics.median(walls):.3f} {max(peaks):.1f}")
