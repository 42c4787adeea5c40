#!/usr/bin/python3
"""Peak memory of the recording readers on large files.

Makes, in a scratch folder, a valid recording file of SIZE MiB (8-byte records on a 64 us grid,
so the time wraps onto 0 every 2^26 records; a sine) and a sparse file of SIZE MiB of zeros,
then runs each reader as a child process and prints its peak resident memory (ru_maxrss) and
run time.  With --old-dump / --old-python, an earlier acqd-dump and python/ folder are measured
beside the current ones.

  tools/dump/measure_memory.py --dump build/acqd-dump [--size-mib 1024]
"""

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.join(os.path.dirname(os.path.dirname(HERE)), "python")
STEP_US = 64


def make_valid(path, size_mib):
    """SIZE MiB of 8-byte records from time 0 on a 64 us grid."""
    records = size_mib * (1 << 20) // 8
    dtype = np.dtype([("time_us", "<u4"), ("v0", "<f4")])
    per_chunk = 1 << 22
    with open(path, "wb") as out:
        for first in range(0, records, per_chunk):
            index = np.arange(first, min(records, first + per_chunk), dtype=np.uint64)
            chunk = np.empty(len(index), dtype=dtype)
            chunk["time_us"] = (index * STEP_US) & 0xFFFFFFFF
            chunk["v0"] = np.sin(index / 5000.0)
            chunk.tofile(out)


def make_zeros(path, size_mib):
    with open(path, "wb") as out:
        out.truncate(size_mib << 20)


def peak_rss(command):
    """(peak resident MiB, seconds, exit status) of `command` run with its output discarded."""
    probe = ("import resource, subprocess, sys, time\n"
             "start = time.monotonic()\n"
             "code = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL,"
             " stderr=subprocess.DEVNULL).returncode\n"
             "took = time.monotonic() - start\n"
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, took, code)\n")
    out = subprocess.run([sys.executable, "-c", probe, *command], capture_output=True, text=True,
                         check=True).stdout.split()
    return int(out[0]) / 1024.0, float(out[1]), int(out[2])


def reader(python_dir, code):
    """A Python child that imports acqd from `python_dir` and runs `code`."""
    return [sys.executable, "-c", f"import sys; sys.path.insert(0, {python_dir!r})\n{code}"]


def measurements(dump, python_dir, valid, zeros, plot=True):
    window = (f"from acqd import read_recordings\n"
              f"r = read_recordings({valid!r}, start_us=60_000_000, end_us=61_000_000)\n"
              f"assert sum(len(x) for x in r) > 0")
    whole = (f"from acqd import read_recordings\n"
             f"print(sum(len(x) for x in read_recordings({valid!r})))")
    rows = [
        ("acqd-dump --summary (valid)", [dump, "--summary", valid]),
        ("acqd-dump --csv (valid)", [dump, valid]),
        ("acqd-dump --values 1 (zeros)", [dump, "--values", "1", zeros]),
        ("read_recordings 1 s window (valid)", reader(python_dir, window)),
        ("read_recordings whole file (valid)", reader(python_dir, whole)),
    ]
    if plot:
        rows.append(("acqd-plot (valid)", [sys.executable, os.path.join(python_dir, "acqd-plot"),
                                           valid, "-o", os.devnull]))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dump", required=True, help="the acqd-dump to measure")
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--old-dump", help="an earlier acqd-dump, measured beside")
    parser.add_argument("--old-python", help="an earlier python/ folder, measured beside")
    parser.add_argument("--skip", action="append", default=[],
                        help="leave out the measurements whose name holds this text")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        valid = os.path.join(scratch, "valid.dat")
        zeros = os.path.join(scratch, "zeros.dat")
        make_valid(valid, args.size_mib)
        make_zeros(zeros, args.size_mib)
        sets = [("now", measurements(os.path.abspath(args.dump), PYTHON_DIR, valid, zeros))]
        if args.old_dump and args.old_python:
            sets.append(("before", measurements(os.path.abspath(args.old_dump),
                                                os.path.abspath(args.old_python), valid, zeros)))
        print(f"files of {args.size_mib} MiB; peak resident memory (MiB), time (s), exit status")
        for label, rows in sets:
            for name, command in rows:
                if any(text in name for text in args.skip):
                    continue
                rss, took, code = peak_rss(command)
                print(f"{label:7s} {name:38s} {rss:9.1f} MiB {took:7.1f} s  exit {code}",
                      flush=True)


if __name__ == "__main__":
    main()
