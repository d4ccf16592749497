#!/usr/bin/env python3
"""Runs two commands in turn, several times each (alternating, so both see the
same machine load), after one untimed run of each; prints for each the median wall time (s) and the largest
peak resident memory (MiB): `measure.py RUNS -- CMD_A... --vs-- CMD_B...`."""
import os
import statistics
import subprocess
import sys
import time


def run_once(cmd):
    t0 = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"command failed: {' '.join(cmd)}")
    return wall, usage.ru_maxrss / 1024.0


runs = int(sys.argv[1])
rest = sys.argv[sys.argv.index("--") + 1:]
split = rest.index("--vs--")
cmds = [rest[:split], rest[split + 1:]]
# One untimed run of each first: both then find the input in the page cache
# and an output file of their own to replace.
for cmd in cmds:
    run_once(cmd)
walls = [[], []]
peaks = [[], []]
for _ in range(runs):
    for i, cmd in enumerate(cmds):
        w, p = run_once(cmd)
        walls[i].append(w)
        peaks[i].append(p)
print(" ".join(f"{statistics.median(walls[i]):.3f} {max(peaks[i]):.1f}" for i in range(2)))
