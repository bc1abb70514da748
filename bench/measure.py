#!/usr/bin/env python3
"""One timed run for the benchmark scripts.

    measure.py LABEL FOLDER SIZED COMMAND...

Runs COMMAND once in FOLDER (its output discarded), prints wall time, CPU time (user +
system) and peak memory, and the size of the file SIZED unless it is "-", and appends
"label wall cpu peak_kib size" to the file named by $RESULTS. A failing command ends the
script with its error text.
"""
import os
import resource
import subprocess
import sys
import time

label, folder, sized, command = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
start = time.monotonic()
proc = subprocess.run(command, cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
wall = time.monotonic() - start
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
if proc.returncode != 0:
    sys.exit(f"{label} failed: {proc.stderr.decode(errors='replace')}")
cpu = usage.ru_utime + usage.ru_stime
size = os.path.getsize(sized) if sized != "-" else 0
line = f"{label:22} wall {wall:7.2f} s  cpu {cpu:7.2f} s  peak {usage.ru_maxrss / 1024:7.1f} MiB"
if sized != "-":
    line += f"  size {size:>13,} B"
print(line, flush=True)
with open(os.environ["RESULTS"], "a") as results:
    results.write(f"{label} {wall} {cpu} {usage.ru_maxrss} {size}\n")
