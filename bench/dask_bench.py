#!/usr/bin/python3
"""Benchmark of sdpminf.dask: local worker processes against the threaded numpy API.

On N cores (default 4, the process pins itself to them), with N worker
processes of one thread each and a memory limit per worker:

- throughput of a sweep whose output is far larger than one worker's memory
  limit, stored by to_zarr in a store that drops the chunks, against sdpminf.sweep with
  threads=N on the same cores (the steady matrices read from zarr by the workers,
  in memory for numpy);
- the peak memory of each worker above its memory at the start, in chunks of
  output;
- the same kind of sweep stored in a zarr group on disk.

Every timing is the median of --repeat runs. Prints a table; the figures
vary with the load of the machine.

usage: bench/dask_bench.py [--cores 4] [--memory-limit 1GB] [--flows 16] [--repeat 3]
       [--zarr-flows 4] [--zarr-dir DIR]
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

import numpy as np

_here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(_here, "..", "python"), _here]
import sdpminf  # noqa: E402
import sdpminf.dask  # noqa: E402
from python_bench import case as model, median_seconds as median_time  # noqa: E402

import dask.array as da  # noqa: E402
import psutil  # noqa: E402
import zarr  # noqa: E402
from distributed import Client, LocalCluster, wait  # noqa: E402


class DropChunks(zarr.storage.Store):
    """A zarr store that keeps the metadata and drops the chunks: to_zarr
    without a disk (a plain dict would be wrapped in a store that copies
    every chunk to bytes)."""

    def __init__(self):
        self.meta = {}

    def __getitem__(self, key):
        return self.meta[key]

    def __setitem__(self, key, value):
        if key.rsplit("/", 1)[-1].startswith("."):
            self.meta[key] = value

    def __delitem__(self, key):
        del self.meta[key]

    def __iter__(self):
        return iter(self.meta)

    def __len__(self):
        return len(self.meta)


def reset_peak():
    """Starts the peak resident size (VmHWM) of this process again from now;
    getrusage's maxrss would include the parent's from before the exec."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return psutil.Process().memory_info().rss


def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cores", type=int, default=4)
    ap.add_argument("--memory-limit", default="1GB", help="per worker (default 1GB)")
    ap.add_argument("--grid", type=int, nargs=6, default=(40, 100, 30, 100, 10, 100),
                    metavar=("MC", "NC", "MP", "NP", "MD", "ND"))
    ap.add_argument("--flows", type=int, default=16, help="flows of the throughput sweep")
    ap.add_argument("--zarr-flows", type=int, default=4, help="flows of the stored sweep")
    ap.add_argument("--zarr-dir", default=None, help="where the stored sweep goes (a temporary "
                                                     "directory, removed afterwards)")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args(argv)

    cores = sorted(os.sched_getaffinity(0))[:args.cores]
    if len(cores) < args.cores:
        ap.error(f"only {len(cores)} cores available")
    os.sched_setaffinity(0, cores)  # the workers and the numpy threads inherit it
    m = model(*args.grid)
    mc, nc, mp, np_, md, nd = args.grid
    nq, na, nb = mc * nc, mp * np_, md * nd
    flows = [(k, 0.5) for k in np.linspace(0.1, 2.0, args.flows)]
    flow_bytes = 8 * nq * (4 * na + 2 * nb)
    pairs = nq * (na + nb) * len(flows)

    # The threaded numpy API, one output reused (its best case) and a new one a step.
    out = sdpminf.Result.empty(m["src_steady"].shape, m["dd_steady"].shape)
    t_np_out = median_time(lambda: [None for _ in sdpminf.sweep(**m, flows=flows, out=out,
                                                                threads=len(cores))], args.repeat)
    t_np_new = median_time(lambda: [None for _ in sdpminf.sweep(**m, flows=flows,
                                                                threads=len(cores))], args.repeat)
    del out

    with LocalCluster(n_workers=len(cores), threads_per_worker=1, host="127.0.0.1",
                      dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
                      memory_limit=args.memory_limit) as cluster, Client(cluster) as client:
        limit = next(iter(client.scheduler_info()["workers"].values()))["memory_limit"]
        # The steady matrices are read from zarr (in the page cache after the
        # first run), stored in the chunks the sweep reads.
        probe = sdpminf.dask.sweep(**m, flows=flows[:1])
        chunks = probe.src_re.chunks[1:]
        zdir = args.zarr_dir or tempfile.mkdtemp(prefix="sdpminf-bench-")
        steady = {}
        for n in ("src_steady", "dbl_steady", "dd_steady"):
            z = zarr.open(os.path.join(zdir, n + ".zarr"), mode="w", shape=m[n].shape,
                          chunks=(chunks[0][0], chunks[1][0]) + m[n].shape[2:], dtype="f8",
                          compressor=None)
            z[...] = m[n]
            steady[n] = da.from_zarr(z)
        lazy = dict(m, **steady)
        chunk_points = chunks[0][0] * chunks[1][0]
        chunk_bytes = 8 * chunk_points * (4 * na + 2 * nb)
        start_rss = client.run(reset_peak)

        def run_dask():
            sdpminf.dask.sweep(**lazy, flows=flows).to_zarr(DropChunks())

        t_dask = median_time(run_dask, args.repeat)
        peaks = client.run(peak)
        above = {w: (peaks[w] - start_rss[w]) / chunk_bytes for w in peaks}

        path = os.path.join(zdir, "sweep.zarr")
        zflows = flows[:args.zarr_flows]
        try:
            t = time.perf_counter()
            sdpminf.dask.sweep(**lazy, flows=zflows).to_zarr(path, overwrite=True)
            t_zarr = time.perf_counter() - t
            stored = sum(os.path.getsize(os.path.join(d, f))
                         for d, _, files in os.walk(path) for f in files)
        finally:
            shutil.rmtree(zdir if args.zarr_dir is None else path, ignore_errors=True)

    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), "unknown CPU")
    print(f"{cpu}, cores {cores}; {len(cores)} workers x 1 thread, memory limit "
          f"{limit / 1e9:.2f} GB each; medians of {args.repeat} runs")
    print(f"model: {nq} receiving points, {na} + {nb} panels; {flow_bytes / 1e6:,.0f} MB of "
          f"output a flow, chunks of {chunk_points} points ({chunk_bytes / 1e6:,.0f} MB)")
    print()
    print("| run | flows | output | time (s) | ns per pair | vs numpy, out= reused |")
    print("|---|---|---|---|---|---|")
    rows = [("numpy API, threads=%d, out= reused" % len(cores), len(flows), t_np_out),
            ("numpy API, threads=%d, a new Result a step" % len(cores), len(flows), t_np_new),
            ("sdpminf.dask, to_zarr dropping the chunks", len(flows), t_dask)]
    for name, nf, t in rows:
        print(f"| {name} | {nf} | {nf * flow_bytes / 1e9:.1f} GB | {t:.2f} | "
              f"{t * 1e9 / (nq * (na + nb) * nf):.2f} | {t / t_np_out:.2f}x |")
    nf = len(zflows)
    print(f"| sdpminf.dask, to_zarr on disk | {nf} | {nf * flow_bytes / 1e9:.1f} GB | "
          f"{t_zarr:.2f} | {t_zarr * 1e9 / (nq * (na + nb) * nf):.2f} | "
          f"{t_zarr / (t_np_out * nf / len(flows)):.2f}x |")
    print()
    print(f"stored: {stored:,} bytes. Sweep output {len(flows) * flow_bytes / limit:.1f}x one "
          f"worker's memory limit.")
    print("peak memory per worker above its start, in chunks: " +
          ", ".join(f"{v:.2f}" for v in sorted(above.values())))
    del pairs


if __name__ == "__main__":
    main()
