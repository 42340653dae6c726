#!/usr/bin/python3
"""examples/mpi_rows.c with mpi4py (Debian's python3-mpi4py): the same sample
problem split by receiving rows over the ranks, each rank's rows of every
output (sdpminf.Result.names) written with MPI-IO into one file of the same
bits.

usage: mpirun -np 4 /usr/bin/python3 examples/mpi_rows.py [--rows 40] [--cols 20]
       [--k 2.0] [--mach 0.7] OUT

As in mpi_rows.c, every write's count and then the file's size are checked (a
shortfall names the rank and the file, and the exit status is 1), and only a
complete OUT gets its OUT.json, the same text as the C program's.
"""
import argparse
import os
import sys

import numpy as np
from mpi4py import MPI

try:
    import sdpminf
except ImportError:  # not installed: the source tree's package
    sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    import sdpminf

MP, NP, MD, ND = 12, 20, 6, 20  # the wing's and the wake's panel grids


def rows_problem(mc, nc, row0, rows):
    """The inputs of receiving rows row0 .. row0+rows-1, as mpi_rows.c builds them."""
    i = np.arange(row0, row0 + rows, dtype=float)[:, None]
    j = np.arange(nc, dtype=float)[None, :]
    xc = np.broadcast_to((j + 0.75) / nc, (rows, nc)).copy()
    yc = np.broadcast_to((i + 0.5) / mc * 4.0, (rows, nc)).copy()
    k, l = np.arange(MP, dtype=float)[:, None], np.arange(NP, dtype=float)[None, :]
    xp = np.broadcast_to((l + 0.25) / NP, (MP, NP)).copy()
    yp = np.broadcast_to((k + 0.5) / MP * 4.0, (MP, NP)).copy()
    k, l = np.arange(MD, dtype=float)[:, None], np.arange(ND, dtype=float)[None, :]
    xd = np.broadcast_to(1.0 + (k + 0.5) / MD * 2.0, (MD, ND)).copy()
    yd = np.broadcast_to((l + 0.5) / ND * 4.0, (MD, ND)).copy()
    g = np.arange(row0 * nc, (row0 + rows) * nc, dtype=float)[:, None]  # point numbers
    s, t = np.arange(MP * NP, dtype=float)[None, :], np.arange(MD * ND, dtype=float)[None, :]
    # 4-D steady matrices, so that each output has its panel grid's shape.
    a, b = (rows, nc, MP, NP), (rows, nc, MD, ND)
    return dict(xc=xc, yc=yc, zc=np.zeros_like(xc), xp=xp, yp=yp, zp=np.full_like(xp, 0.015625),
                nxp=np.full_like(xp, -0.125), xd=xd, yd=yd, zd=np.zeros_like(xd),
                src_steady=(1.0 / (1.0 + g + s)).reshape(a),
                dbl_steady=((g - s) / (2.0 + g + s)).reshape(a),
                dd_steady=(-0.5 / (1.0 + g + 3.0 * t)).reshape(b))


def sidecar(flow, mc, nc, panels):
    """The text of OUT.json, character for character the one mpi_rows.c writes;
    `panels` gives each output's panel grid, in the order of its outputs."""
    lines, at = [], 0
    names = sdpminf.Result.names
    for k, (name, grid) in enumerate(zip(names, panels)):
        shape = (mc, nc) + tuple(grid)
        lines.append(f'    {{"name": "{name}", "shape": [{", ".join(map(str, shape))}], '
                     f'"offset": {at}}}' + ("," if k < len(names) - 1 else ""))
        at += 8 * int(np.prod(shape))
    return ('{\n  "format": "sdpminf mpi_rows 1",\n'
            f'  "flow": {{"K": {flow[0]:.17g}, "M": {flow[1]:.17g}}},\n'
            f'  "dtype": "float64",\n  "byte_order": "{sys.byteorder}",\n  "arrays": [\n'
            + "\n".join(lines) + f'\n  ],\n  "bytes": {at}\n}}\n')


def fail(message):
    print(f"mpi_rows.py: {message}", file=sys.stderr, flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rows", type=int, default=40)
    ap.add_argument("--cols", type=int, default=20)
    ap.add_argument("--k", type=float, default=2.0, help="K, the phase per unit length")
    ap.add_argument("--mach", type=float, default=0.7)
    ap.add_argument("out")
    a = ap.parse_args()
    comm = MPI.COMM_WORLD
    rank, size = comm.Get_rank(), comm.Get_size()
    meta = a.out + ".json"
    # rows [row0, row0 + rows): the first rows % size ranks take one more
    rows = a.rows // size + (rank < a.rows % size)
    row0 = rank * (a.rows // size) + min(rank, a.rows % size)
    r = sdpminf.unsteady_subsonic(**rows_problem(a.rows, a.cols, row0, rows),
                                  K=a.k, M=a.mach, threads=1)
    if rank == 0 and os.path.lexists(meta):
        os.remove(meta)  # an earlier run's description must not stay beside this file
    errors = 0
    fh = MPI.File.Open(comm, a.out, MPI.MODE_WRONLY | MPI.MODE_CREATE)
    try:
        fh.Set_size(0)
    except MPI.Exception as e:  # every rank still takes part in every collective below
        fail(f"rank {rank}: cannot empty {a.out}: {e.Get_error_string()}")
        errors = 1
    at = 0
    for name, m in zip(r.names, r.arrays()):
        per_row = int(np.prod(m.shape[1:]))  # doubles per receiving row
        st = MPI.Status()
        try:
            fh.Write_at_all(at + row0 * per_row * 8, np.ascontiguousarray(m), st)
            why = f"{st.Get_count(MPI.DOUBLE)} of {m.size} doubles written"
            short = st.Get_count(MPI.DOUBLE) != m.size
        except MPI.Exception as e:
            why, short = e.Get_error_string(), True
        if short:
            fail(f"rank {rank}: writing its rows of {name} into {a.out}: {why}")
            errors = 1
        at += a.rows * per_row * 8
    # Whatever each rank saw, the file must hold every byte of every rank.
    comm.Barrier()
    if rank == 0 and fh.Get_size() != at:
        fail(f"rank 0: {a.out} has {fh.Get_size()} of its {at} bytes")
        errors = 1
    fh.Close()
    errors = comm.allreduce(errors, op=MPI.MAX)
    if rank == 0 and not errors:
        try:
            with open(meta + ".part", "w") as f:
                f.write(sidecar((a.k, a.mach), a.rows, a.cols,
                                [m.shape[2:] for m in r.arrays()]))
            os.replace(meta + ".part", meta)
            print(f"{a.rows} x {a.cols} receiving points on {size} ranks: {a.out} and {meta}",
                  flush=True)
        except OSError as e:
            fail(f"rank 0: cannot write {meta}: {e}")
            errors = 1
    if rank == 0 and errors:
        fail(f"FAILED: {a.out} is not a complete result")
    return errors


if __name__ == "__main__":
    sys.exit(main())
