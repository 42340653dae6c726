"""Dask front end: unsteady coefficients and flutter sweeps chunked by receiving points.

Every receiving point's outputs depend only on that point, the panels and the
flow, so a range of receiving points is an independent task: it calls the C
routine once on that range (with threads=1) and gives the same bits as one
call over the whole grid.

    import sdpminf.dask
    r = sdpminf.dask.sweep(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd,
                           src_steady, dbl_steady, dd_steady, flows=[(0.5, 0.3), (1.0, 0.3)])
    r.src_re                  # lazy dask array, (len(flows),) + the numpy API's shape
    r.to_zarr("sweep.zarr")   # computes chunk by chunk, never a whole matrix in one process
    sdpminf.dask.open_zarr("sweep.zarr")

Arguments are those of the numpy API, as numpy or dask arrays (steady matrices
may come from zarr or HDF5 with any chunking); they are validated, with the
numpy API's messages, when the graph is built. The outputs are chunked along
the receiving points only, about 128 MB of output (all six matrices) per chunk
unless `chunk_points` says how many points a chunk has. The panel coordinates
are one key of the graph, shared by every task, so a worker fetches them once.
"""

import itertools
import operator
import os
import uuid

import dask
import dask.array as da
import numpy as np
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph

import sdpminf
from sdpminf import _validation

__all__ = ["unsteady_subsonic", "sweep", "open_zarr", "to_zarr", "CHUNK_BYTES"]

#: Output bytes (all six matrices, one (K, M)) a chunk aims at by default.
CHUNK_BYTES = 128 * 10**6

_ARRAY_TYPES = (np.ndarray, da.Array)
_POINTS = ("xc", "yc", "zc")
_PANELS = ("xp", "yp", "zp", "nxp", "xd", "yd", "zd")
_STEADY = ("src_steady", "dbl_steady", "dd_steady")


def unsteady_subsonic(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src_steady, dbl_steady,
                      dd_steady, K, M, *, chunk_points=None):
    """Unsteady subsonic influence coefficients for one (K, M), as lazy dask arrays.

    Arguments are those of `sdpminf.unsteady_subsonic`, each a numpy or a dask
    array. `chunk_points`: receiving points per chunk (default: about
    CHUNK_BYTES of output per chunk).

    Returns a `sdpminf.Result` of six dask arrays shaped like the numpy API's,
    chunked along the receiving points only; every element has the bits of
    the numpy API's single call. Raises the numpy API's TypeError or
    ValueError here, before anything is computed.
    """
    flow = (_validation.real("K", K), _validation.real("M", M))
    return _build((xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src_steady, dbl_steady, dd_steady),
                  [flow], False, chunk_points)


def sweep(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src_steady, dbl_steady, dd_steady, flows,
          *, chunk_points=None):
    """A flutter sweep as one `sdpminf.Result` of lazy dask arrays.

    Each array has a leading axis of len(flows): entry f is the result for
    flows[f] = (K, M). Otherwise as `unsteady_subsonic`; the inputs and every
    flow are validated here. Each (K, M) and range of receiving points is a
    task of its own, so a lost worker costs only the tasks it held.
    """
    flows = _validation.check_flows(flows)
    return _build((xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src_steady, dbl_steady, dd_steady),
                  flows, True, chunk_points)


def _split(n, most):
    """Chunk sizes of an axis of length n, at most `most` each, as few and as
    even as may be: equal but the last (as zarr wants), which is smaller only
    when it must be."""
    if n == 0:
        return (0,)
    step = -(-n // -(-n // most))
    return (step,) * (n // step) + ((n % step,) if n % step else ())


def _chunk_points(chunk_points, bytes_per_point):
    if chunk_points is None:
        return max(1, CHUNK_BYTES // bytes_per_point) if bytes_per_point else 2**62
    if isinstance(chunk_points, bool):
        raise TypeError(f"chunk_points: expected a whole number or None, got {chunk_points!r}")
    try:
        n = operator.index(chunk_points)
    except TypeError:
        raise TypeError(f"chunk_points: expected a whole number or None, "
                        f"got {chunk_points!r}") from None
    if n < 1:
        raise ValueError(f"chunk_points: expected at least 1, got {n}")
    return n


def _grid_chunks(mc, nc, points):
    """Row and column chunks of the (mc, nc) receiving grid, at most `points`
    points a block, each block a contiguous range of point indices: whole rows,
    or pieces of one row when a row alone has more points."""
    if points >= nc:
        return _split(mc, max(1, min(mc, points // max(nc, 1)))), (nc,)
    return _split(mc, 1), _split(nc, points)


def _dask_blocks(name, a, chunks):
    """`a` as a dask array with these chunks. A numpy array's blocks are its own
    views, each one key of the graph, so no process is sent the whole array."""
    if isinstance(a, da.Array):
        return a.rechunk(chunks)
    starts = [np.cumsum((0,) + c) for c in chunks]
    dsk = {}
    for index in itertools.product(*(range(len(c)) for c in chunks)):
        dsk[(name,) + index] = a[tuple(slice(s[i], s[i + 1]) for s, i in zip(starts, index))]
    return da.Array(HighLevelGraph.from_collections(name, dsk, dependencies=()), name, chunks,
                    dtype=a.dtype)


def _aligned(a):
    """`a` C-contiguous and 8-byte aligned: arrays that came over the network
    may be neither, and the numpy API would copy them with a warning."""
    if a is None or (a.flags.c_contiguous and a.flags.aligned):
        return a
    return np.array(a, dtype=np.float64, order="C", copy=True)


def _panels(*arrays):
    return tuple(_aligned(a) for a in arrays)


def _block(K, M, xc, yc, zc, panels, src, dbl, dd, na, nb, shape_a, shape_b):
    """One task: the receiving points of one block, as a 1 x n grid, against
    every panel; returns the six outputs shaped like the block."""
    n = xc.size

    def rows(a, width):
        return None if a is None else _aligned(a).reshape(n, width)

    r = sdpminf.unsteady_subsonic(*(_aligned(a).reshape(1, n) for a in (xc, yc, zc)),
                                  *_panels(*panels), rows(src, na), rows(dbl, na), rows(dd, nb),
                                  K, M, threads=1)
    return tuple(a.reshape(shape) for a, shape in zip(r.arrays(), (shape_a,) * 4 + (shape_b,) * 2))


def _flow_priority(key):
    """distributed's priority of a task of the graph: one flow after another.
    A worker then finds the next flow's task of its receiving points ready as
    it finishes one, and keeps their steady chunks, where Dask's own order
    (every flow of one chunk of points first) sends the tasks of one chunk to
    every worker, each fetching its steady chunks."""
    return -key[1] if isinstance(key, tuple) else 0


def _build(arrays, flows, leading, chunk_points):
    layout = _validation.layout(*arrays, array_types=_ARRAY_TYPES)
    args = dict(zip(_POINTS + _PANELS + _STEADY, arrays))
    mc, nc, mp, np_, md, nd = layout.counts
    na, nb = mp * np_, md * nd
    points = _chunk_points(chunk_points, 8 * (4 * na + 2 * nb))
    shape_a, shape_b = tuple(layout.shape_a), tuple(layout.shape_b)
    flat = len(shape_a) == 2 and len(shape_b) == 2
    if flat:
        # 2-D steady matrices: blocks are ranges of the flat point index, and
        # the point grids are read flat.
        sizes = _split(mc * nc, points)
        grid = [(k,) for k in range(len(sizes))]
        point_chunks = (sizes,)
    else:
        # Block k is block grid[k] = (bi, bj) of the receiving grid; its
        # points are one range of the flat point index, of sizes[k] points.
        rows, cols = _grid_chunks(mc, nc, points)
        grid = list(itertools.product(range(len(rows)), range(len(cols))))
        sizes = tuple(r * c for r in rows for c in cols)
        point_chunks = (rows, cols)

    def blocking(shape):
        """Chunks of a steady or output matrix, and the chunk index of block k."""
        if len(shape) == 4:
            return point_chunks + ((shape[2],), (shape[3],)), lambda k: grid[k] + (0, 0)
        return (sizes, (shape[1],)), lambda k: (k, 0)

    token = uuid.uuid4().hex
    compute = f"sdpminf-unsteady-{token}"
    deps, inputs = [], {}
    for name in _POINTS + _STEADY:
        a = args[name]
        if a is not None:
            if name in _POINTS:
                chunks, index = point_chunks, grid.__getitem__
                a = a.reshape(-1) if flat else a
            else:
                chunks, index = blocking(shape_b if name == "dd_steady" else shape_a)
            d = _dask_blocks(f"sdpminf-{name}-{token}", a, chunks)
            deps.append(d)
            inputs[name] = (d.name, index)

    def key(name, k):
        if name not in inputs:
            return None
        dname, index = inputs[name]
        return (dname,) + index(k)

    panels = []
    for name in _PANELS:
        a = args[name]
        if isinstance(a, da.Array):
            a = a.rechunk(-1)
            deps.append(a)
            a = (a.name,) + (0,) * a.ndim
        panels.append(a)
    # One key for all the panel coordinates: each worker fetches it once.
    panels_key = f"sdpminf-panels-{token}"
    dsk = {panels_key: (_panels, *panels)}

    chunks_a, index_a = blocking(shape_a)
    chunks_b, index_b = blocking(shape_b)
    lead = (1,) if leading else ()
    for f, (K, M) in enumerate(flows):
        for k in range(len(grid)):
            block_a = lead + tuple(c[i] for c, i in zip(chunks_a, index_a(k)))
            block_b = lead + tuple(c[i] for c, i in zip(chunks_b, index_b(k)))
            dsk[(compute, f, k)] = (_block, K, M, *(key(n, k) for n in _POINTS), panels_key,
                                    *(key(n, k) for n in _STEADY), na, nb, block_a, block_b)
    with dask.annotate(priority=_flow_priority):
        base = HighLevelGraph.from_collections(compute, dsk, dependencies=deps)
    layers, dependencies = dict(base.layers), dict(base.dependencies)

    # Each output array picks its part of every task's tuple.
    flow_chunks = ((1,) * len(flows),) if leading else ()
    outs = []
    for o, name in enumerate(sdpminf.Result.names):
        out = f"sdpminf-{name}-{token}"
        chunks, index = (chunks_a, index_a) if o < 4 else (chunks_b, index_b)
        layers[out] = {(out,) + ((f,) if leading else ()) + index(k):
                       (operator.getitem, (compute, f, k), o)
                       for f in range(len(flows)) for k in range(len(grid))}
        dependencies[out] = {compute}
        outs.append((out, flow_chunks + chunks))
    hlg = HighLevelGraph(layers, dependencies)
    result = sdpminf.Result(*(da.Array(hlg, out, chunks, dtype=np.float64)
                              for out, chunks in outs))
    return _tag(result, flows, leading)


def _tag(result, flows, leading):
    result.flows = None if flows is None else [tuple(f) for f in flows]
    result.sweep = leading
    return result


def _regular(a):
    """`a` with chunks a zarr array can take: equal along each axis but the last."""
    if all(len(set(c[:-1])) <= 1 and c[-1] <= c[0] for c in a.chunks):
        return a
    return a.rechunk(tuple(max(c) for c in a.chunks))


def to_zarr(result, path, *, overwrite=False, compute=True, compressor=None):
    """Writes the six arrays of `result` to a zarr group at `path`.

    Each dask chunk is written by the task that computes it, so no process
    holds a whole matrix; numpy arrays are written as they are. The group's
    attributes hold the flows (a list of [K, M], or None where the result does
    not record them), whether the arrays have a leading flow axis ("sweep"),
    and the per-flow shapes "shape_a" and "shape_b".

    overwrite: replace what is at `path` (otherwise an existing group or
    array there is an error). compute=False returns a dask Delayed to compute
    later (for instance with a progress bar). compressor: a numcodecs codec;
    the default stores the bytes as they are, since the coefficients hardly
    compress.
    """
    import zarr

    flows = getattr(result, "flows", None)
    leading = bool(getattr(result, "sweep", False))
    arrays = [_regular(a) if isinstance(a, da.Array) else da.from_array(a, chunks="auto")
              for a in result.arrays()]
    if isinstance(path, (str, os.PathLike)):
        # Absolute, since workers may run in another directory.
        path = os.path.abspath(os.fspath(path))
        if not overwrite and os.path.exists(path):
            raise FileExistsError(f"{path}: exists; pass overwrite=True to replace it")
    group = zarr.open_group(path, mode="w" if overwrite else "w-")
    group.attrs.update({
        "flows": None if flows is None else [[float(K), float(M)] for K, M in flows],
        "sweep": leading,
        "shape_a": list(arrays[0].shape[1:] if leading else arrays[0].shape),
        "shape_b": list(arrays[4].shape[1:] if leading else arrays[4].shape),
    })
    targets = [group.create_dataset(name, shape=a.shape, dtype=np.float64,
                                    chunks=tuple(max(1, c[0]) for c in a.chunks),
                                    compressor=compressor)
               for name, a in zip(sdpminf.Result.names, arrays)]
    return _store(arrays, targets, compute)


def _store_blocks(targets, regions, *blocks):
    for target, region, block in zip(targets, regions, blocks):
        target[region] = block


def _store_call(targets, regions, outputs):
    _store_blocks(targets, regions, *outputs)


def _stored(*_):
    return None


def _call_of(arrays, index):
    """The key of the routine call whose six outputs are block `index` of the
    arrays, if they are (see _build), else None."""
    keys = set()
    for o, a in enumerate(arrays):
        task = a.__dask_graph__().get((a.name,) + index)
        if not (type(task) is tuple and len(task) == 3 and task[0] is operator.getitem
                and task[2] == o):
            return None
        keys.add(task[1])
    return keys.pop() if len(keys) == 1 else None


def _store(arrays, targets, compute):
    """Stores each array in its target. Where the arrays have the same blocks,
    one task writes block i of every array, and where those blocks are the six
    outputs of one routine call it takes them straight from the call: the
    outputs are written where they were computed, and freed together. (A
    store of each array on its own lets Dask order many calls ahead of the
    writes of the other five arrays, holding their outputs meanwhile, and
    move outputs between workers.)"""
    if len({a.numblocks for a in arrays}) != 1:
        return da.store(arrays, targets, lock=False, compute=compute)
    name = f"sdpminf-store-{uuid.uuid4().hex}"
    starts = [[np.cumsum((0,) + c).tolist() for c in a.chunks] for a in arrays]
    layer, needs = {}, {a.name for a in arrays}
    for index in itertools.product(*(range(n) for n in arrays[0].numblocks)):
        regions = [tuple(slice(s[i], s[i + 1]) for s, i in zip(st, index)) for st in starts]
        call = _call_of(arrays, index)
        if call is not None:
            layer[(name,) + index] = (_store_call, targets, regions, call)
            needs.add(call[0])
        else:
            layer[(name,) + index] = (_store_blocks, targets, regions,
                                      *((a.name,) + index for a in arrays))
    done = name + "-done"
    layer[done] = (_stored, *layer)
    graph = HighLevelGraph.merge(*(a.__dask_graph__() for a in arrays))
    stored = Delayed(done, HighLevelGraph({**graph.layers, name: layer},
                                          {**graph.dependencies, name: needs}), layer=name)
    return stored.compute() if compute else stored


def open_zarr(path):
    """Reads a group written by `Result.to_zarr` back as a `sdpminf.Result` of
    dask arrays (chunked as stored), with `flows` and `sweep` as written."""
    import zarr

    where = os.fspath(path)
    if not os.path.exists(where):
        raise FileNotFoundError(f"{where}: no such zarr group")
    try:
        group = zarr.open_group(where, mode="r")
    except zarr.errors.ContainsArrayError:
        raise ValueError(f"{where}: not a stored result; it is a single zarr array") from None
    missing = [n for n in sdpminf.Result.names if n not in group]
    if missing:
        raise ValueError(f"{where}: not a stored result; it has no {', '.join(missing)}")
    result = sdpminf.Result(*(da.from_zarr(group[n]) for n in sdpminf.Result.names))
    flows = group.attrs.get("flows")
    return _tag(result, flows, bool(group.attrs.get("sweep", False)))
