#!/usr/bin/env python3
"""The Python package's complex call, for bench/mex_bench.m, which runs this
as a coprocess:

    /usr/bin/python3 bench/mex_bench_python.py ARRAYS-FILE MC NC MP NP MD ND

makes the case of bench/python_bench.py of those counts, writes its 13 input
arrays to ARRAYS-FILE (raw native doubles, row-major, in the routine's
order), prints "ready", then for each line "THREADS" it reads times one call
returning complex results (the call, then r.src, r.dbl, ...) on that
many threads and prints its seconds; an empty line ends it. The package's
pool is one for the process, so a call on another thread count than the one
before it follows an untimed call on its own count: moving the pool is not
what a program that keeps one count pays.
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import python_bench  # noqa: E402
import sdpminf  # noqa: E402
from sdpminf import _slots  # noqa: E402

K, M = python_bench.K, python_bench.M
NAMES = _slots.INPUT_NAMES


def main():
    path, counts = sys.argv[1], [int(c) for c in sys.argv[2:8]]
    if os.environ.get("SDPMINF_LIBRARY"):
        sdpminf.load(os.environ["SDPMINF_LIBRARY"])
    arrays = python_bench.case(*counts)
    with open(path, "wb") as f:
        for name in NAMES:
            f.write(arrays[name].tobytes())
    print("ready", flush=True)
    last = None
    for line in sys.stdin:
        if not line.strip():
            break
        threads = int(line)
        if threads != last:
            sdpminf.unsteady_subsonic(**arrays, K=K, M=M, threads=threads)
            last = threads
        t0 = time.perf_counter()
        r = sdpminf.unsteady_subsonic(**arrays, K=K, M=M, threads=threads)
        parts = [getattr(r, n) for n in _slots.COMPLEX_NAMES]
        t = time.perf_counter() - t0
        del r, parts
        print(f"{t:.9f}", flush=True)


if __name__ == "__main__":
    main()
