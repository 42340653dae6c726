#!/usr/bin/env python3
"""Overhead and thread scaling of the Python interface.

    SDPMINF_LIBRARY=build/release/sdpminf_unsteadyso.so /usr/bin/python3 bench/python_bench.py

Prints markdown tables: the per-call overhead of a 1-pair call and of a sweep
step (against a bare ctypes call of the routine with the pointers ready), and
the time of the wing case (40 x 40 receiving points, 40 x 40 source-and-doublet
and 25 x 40 doublet-only panels, 161 MB per call), of the same points as one
row (mc = 1), and of a small case (20 x 20 points, 9.6 MB per call), at several
thread counts. Every figure is the median of many repeats, since
other work may share the machine.
"""

import argparse
import ctypes
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import sdpminf  # noqa: E402


def median_seconds(fn, repeats, inner=1):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(inner):
            fn()
        times.append((time.perf_counter() - t0) / inner)
    return statistics.median(times)


def case(mc, nc, mp, np_, md, nd, seed=0):
    rng = np.random.default_rng(seed)
    g = lambda *s: rng.uniform(-1, 1, s)  # noqa: E731
    return dict(xc=g(mc, nc), yc=g(mc, nc), zc=g(mc, nc), xp=g(mp, np_), yp=g(mp, np_),
                zp=g(mp, np_), nxp=g(mp, np_), xd=g(md, nd), yd=g(md, nd), zd=g(md, nd),
                src_steady=g(mc, nc, mp, np_), dbl_steady=g(mc, nc, mp, np_),
                dd_steady=g(mc, nc, md, nd))


def overhead(repeats):
    c = case(1, 1, 1, 1, 1, 1)
    out = sdpminf.Result.empty((1, 1, 1, 1), (1, 1, 1, 1))
    fn = sdpminf.load().sdpminf_unsteady_subsonic
    ptrs = [a.ctypes.data for a in c.values()]
    flow = (ctypes.c_double * 2)(0.5, 0.3)
    outs = [a.ctypes.data for a in out.arrays()]

    def bare():
        fn(*ptrs, ctypes.addressof(flow), 1, 1, 1, 1, 1, 1, *outs)

    t_bare = median_seconds(bare, repeats, 200)
    t_out = median_seconds(lambda: sdpminf.unsteady_subsonic(**c, K=0.5, M=0.3, out=out,
                                                             threads=1), repeats, 200)
    t_new = median_seconds(lambda: sdpminf.unsteady_subsonic(**c, K=0.5, M=0.3, threads=1),
                           repeats, 200)
    steps = 200
    flows = [(0.5, 0.3)] * steps

    def sweep():
        for _ in sdpminf.sweep(**c, flows=flows, out=out, threads=1):
            pass

    t_step = median_seconds(sweep, repeats) / steps
    print("| 1-pair call | median time, µs | beyond the bare ctypes call, µs |")
    print("|---|---|---|")
    print(f"| bare ctypes call, pointers ready (the floor) | {t_bare * 1e6:.1f} | 0 |")
    print(f"| unsteady_subsonic(..., out=out) | {t_out * 1e6:.1f} | {(t_out - t_bare) * 1e6:.1f} |")
    print(f"| unsteady_subsonic(...), new Result | {t_new * 1e6:.1f} | {(t_new - t_bare) * 1e6:.1f} |")
    print(f"| sweep step with out= | {t_step * 1e6:.1f} | {(t_step - t_bare) * 1e6:.1f} |")
    print()


def scaling(threads_list, repeats):
    wing = case(40, 40, 40, 40, 25, 40)
    row = {k: (v.reshape(1, -1) if k in ("xc", "yc", "zc") else
               v.reshape((1, 1600) + v.shape[2:]) if v.ndim == 4 else v) for k, v in wing.items()}
    small = case(20, 20, 20, 20, 10, 20)  # 9.6 MB of arrays
    cases = (wing, row, small)
    outs = [sdpminf.Result.empty(c["src_steady"].shape, c["dd_steady"].shape) for c in cases]
    print("| threads | wing 40x40: ms per call | speed-up | one row 1x1600: ms per call | speed-up "
          "| small 20x20: ms per call | speed-up |")
    print("|---|---|---|---|---|---|---|")
    # Round robin over every count and every case, one call each per round,
    # so that a change in the load from whatever else runs on the machine
    # falls on every cell alike; then the median of each cell.
    times = {(n, i): [] for n in threads_list for i in range(len(cases))}
    for _ in range(repeats):
        for n in threads_list:
            for i, (c, o) in enumerate(zip(cases, outs)):
                t0 = time.perf_counter()
                sdpminf.unsteady_subsonic(**c, K=0.5, M=0.3, out=o, threads=n)
                times[n, i].append(time.perf_counter() - t0)
    base = None
    for n in threads_list:
        t = [statistics.median(times[n, i]) for i in range(len(cases))]
        base = base or t
        print(f"| {n} | " + " | ".join(f"{x * 1e3:.2f} | {b / x:.1f}x" for x, b in zip(t, base))
              + " |")
    print()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeats", type=int, default=41)
    ap.add_argument("--threads", default="1,2,4,8,12,15")
    args = ap.parse_args()
    if os.environ.get("SDPMINF_LIBRARY"):
        sdpminf.load(os.environ["SDPMINF_LIBRARY"])
    print(f"sdpminf {sdpminf.__version__}, {len(os.sched_getaffinity(0))} cores available; "
          f"medians of {args.repeats} repeats\n")
    overhead(args.repeats)
    scaling([int(t) for t in args.threads.split(",")], args.repeats)


if __name__ == "__main__":
    main()
