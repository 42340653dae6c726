#!/usr/bin/python3
"""A flutter sweep of a sample wing and wake on a Dask cluster, stored in zarr.

Starts a local cluster of worker processes, or connects to a running scheduler
(--scheduler tcp://HOST:8786). The steady matrices of the sample wing and
wake of examples/sample_wing.py (point-source and point-doublet kernels) are
computed lazily, a few receiving rows at a time on the workers;
the sweep's unsteady matrices go straight to a zarr group, chunk by chunk,
with Dask's progress bar. Prints the time taken and the bytes written.

With a remote cluster, --out must be a directory that every worker can write
(a shared file system) and the package must be installed on every node.

usage: examples/distributed_sweep.py [--scheduler ADDRESS | --workers 4] [--out sweep.zarr]
       [--chord 20] [--span 50] [--wake 10] [--flows 8] [--mach 0.5] [--chunk-points N]
"""
import argparse
import os
import sys
import time

import numpy as np

try:  # the installed package, with its own library
    import sdpminf
except ImportError:  # else the package of this source tree
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    import sdpminf

try:
    import cloudpickle
    import dask
    import dask.array as da
    from distributed import Client, LocalCluster, progress
    import zarr  # noqa: F401  (to_zarr needs it; fail here rather than after the model)
except ImportError as e:
    sys.exit(f"distributed_sweep.py needs Dask, distributed and zarr (Debian: python3-dask "
             f"python3-distributed python3-zarr): {e}")
import sdpminf.dask  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sample_wing  # noqa: E402  (the examples' wing and wake, beside this file)
from sample_wing import point_grids, steady_rows, wing_and_wake  # noqa: E402

# The workers of a remote cluster need not have this folder: its tasks carry
# the wing's code with them.
cloudpickle.register_pickle_by_value(sample_wing)


def lazy_model(g, rows_per_task=4):
    """The sweep's inputs: point grids as numpy arrays, steady matrices as dask arrays
    computed a few receiving rows a task (the geometry is one key that they share)."""
    (mc, nc), (mp, np_), (md, nd) = g["xc"].shape, g["xp"].shape, g["xd"].shape
    shared = dask.delayed(g, pure=True)
    parts = [[], [], []]
    for i0 in range(0, mc, rows_per_task):
        i1 = min(mc, i0 + rows_per_task)
        block = dask.delayed(steady_rows, nout=3, pure=True)(shared, i0, i1)
        for part, b, tail in zip(parts, block, ((mp, np_), (mp, np_), (md, nd))):
            part.append(da.from_delayed(b, (i1 - i0, nc) + tail, dtype=np.float64))
    src, dbl, dd = (da.concatenate(p) for p in parts)
    return dict(point_grids(g), src_steady=src, dbl_steady=dbl, dd_steady=dd)


def positive(text):
    n = int(text)
    if n < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of at least 1, got {text}")
    return n


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--scheduler", metavar="ADDRESS",
                    help="a running scheduler, e.g. tcp://10.0.0.1:8786 (default: start a "
                         "local cluster)")
    ap.add_argument("--workers", type=positive, default=4,
                    help="worker processes of the local cluster, one thread each (default 4)")
    ap.add_argument("--memory-limit", default="auto",
                    help="memory limit per local worker, e.g. 2GB (default: Dask's share)")
    ap.add_argument("--out", default="sweep.zarr", help="zarr group to write (default sweep.zarr)")
    ap.add_argument("--overwrite", action="store_true",
                    help="replace --out if it holds a sweep this package stored (nothing "
                         "else is ever replaced)")
    ap.add_argument("--chord", type=positive, default=20, help="chordwise wing panels")
    ap.add_argument("--span", type=positive, default=50, help="spanwise panels")
    ap.add_argument("--wake", type=positive, default=10, help="chordwise wake panels")
    ap.add_argument("--flows", type=positive, default=8,
                    help="how many values of K, the phase per chord (not a reduced "
                         "frequency: docs/physics.md), evenly from 0.1 to 2 (default 8)")
    ap.add_argument("--mach", type=float, default=0.5, help="Mach number (default 0.5)")
    ap.add_argument("--chunk-points", type=positive, default=None,
                    help="receiving points per chunk (default: about 128 MB of output)")
    args = ap.parse_args(argv)
    if os.path.exists(args.out) and not args.overwrite:
        ap.error(f"{args.out} exists; pass --overwrite to replace it")

    if args.scheduler:
        client, cluster = Client(args.scheduler, timeout=30), None
    else:
        # Everything listens on 127.0.0.1 only, the HTTP servers too (by default
        # they take every interface).
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, host="127.0.0.1",
                               dashboard_address="127.0.0.1:0",
                               worker_dashboard_address="127.0.0.1:0",
                               memory_limit=args.memory_limit)
        client = Client(cluster)
    try:
        workers = client.scheduler_info()["workers"]
        print(f"cluster: {client.scheduler.address}, {len(workers)} workers, "
              f"{sum(w['nthreads'] for w in workers.values())} threads")
        g = wing_and_wake(args.chord, args.span, args.wake)
        flows = [(k, args.mach) for k in np.linspace(0.1, 2.0, args.flows)]
        result = sdpminf.dask.sweep(**lazy_model(g), flows=flows, chunk_points=args.chunk_points)
        a = result.src_re
        print(f"model: {g['xc'].size} receiving points, {g['xp'].size} wing and {g['xd'].size} "
              f"wake panels; {len(flows)} flows at M = {args.mach}; "
              f"{a.numblocks[1] * a.numblocks[2]} chunks of receiving points per flow")
        start = time.perf_counter()
        # overwrite replaces only a store this package wrote, never another directory.
        try:
            stored = result.to_zarr(args.out, overwrite=args.overwrite, compute=False)
        except (FileExistsError, ValueError) as e:
            ap.error(str(e))
        future = client.compute(stored)
        progress(future)
        future.result()
        seconds = time.perf_counter() - start
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    stored = sdpminf.dask.open_zarr(args.out)
    written = sum(zarr.open_group(args.out, mode="r")[n].nbytes_stored for n in stored.names)
    values = sum(x.nbytes for x in result.arrays())
    print(f"\n{seconds:.2f} s: wrote {written:,} bytes to {args.out} "
          f"({values / seconds / 1e6:,.0f} MB/s of coefficients)")


if __name__ == "__main__":
    main()
