"""Dask graphs of the routine's calls, chunked by receiving points.

Every receiving point's outputs depend only on that point, the panels and the
flow, so a range of receiving points is an independent task: it calls the C
routine once on that range (with threads=1) and gives the same bits as one
call over the whole grid. `build` makes the graph of one read per chunk and
one task per flow and chunk (which reuse their output buffers, see
output_buffer), and the Plan that the fused tasks (_fused) and the stores
(_store) read to make theirs; the scheduler helpers at the end serve them all.
"""

import itertools
import sys
import threading
import uuid

import dask
import dask.array as da
import numpy as np
from dask.highlevelgraph import HighLevelGraph

from . import _call, _daskzarr, _result, _slots, _validation

#: Output bytes (all the output matrices, one (K, M)) a chunk aims at by default.
CHUNK_BYTES = 128 * 10**6


ARRAY_TYPES = (np.ndarray, da.Array)
POINTS = _slots.inputs_of(_slots.RECEIVING)
PANELS = sum((_slots.inputs_of(s, _slots.POINT) for s in _slots.PANEL_SETS), ())
STEADY = _slots.STEADY_NAMES


def split_axis(n, most):
    """Chunk sizes of an axis of length n, at most `most` each, as few and as
    even as may be: equal but the last (as zarr wants), which is smaller only
    when it must be."""
    if n == 0:
        return (0,)
    step = -(-n // -(-n // most))
    return (step,) * (n // step) + ((n % step,) if n % step else ())


def points_per_chunk(chunk_points, bytes_per_point):
    """Receiving points per chunk: `chunk_points` (checked by its option), or
    about CHUNK_BYTES of output per chunk."""
    if chunk_points is None:
        return max(1, CHUNK_BYTES // bytes_per_point) if bytes_per_point else 2**62
    return chunk_points


def grid_chunks(mc, nc, points):
    """Row and column chunks of the (mc, nc) receiving grid, at most `points`
    points a block, each block a contiguous range of point indices: whole rows,
    or pieces of one row when a row alone has more points."""
    if points >= nc:
        return split_axis(mc, max(1, min(mc, points // max(nc, 1)))), (nc,)
    return split_axis(mc, 1), split_axis(nc, points)


def dask_blocks(name, a, chunks):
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


def aligned(a):
    """`a` C-contiguous and 8-byte aligned: arrays that came over the network
    may be neither, and the numpy API would copy them with a warning."""
    if a is None or (a.flags.c_contiguous and a.flags.aligned):
        return a
    return np.array(a, dtype=np.float64, order="C", copy=True)


def panel_arrays(*arrays):
    return tuple(aligned(a) for a in arrays)


def chunk_args(xc, yc, zc, panels, src, dbl, dd, na, nb):
    """The routine's input arrays for one chunk: its receiving points as a 1 x n
    grid, every panel, and the chunk's rows of the steady matrices."""
    n = xc.size

    def rows(a, width):
        return None if a is None else aligned(a).reshape(n, width)

    return ([aligned(a).reshape(1, n) for a in (xc, yc, zc)] + list(panel_arrays(*panels))
            + [rows(src, na), rows(dbl, na), rows(dd, nb)])


class Inline:
    """The graph of one input, computed inside the task that reads it, so the
    input is read where it is used and is never moved between workers."""

    def __init__(self, dsk, key):
        self.dsk, self.key = dsk, key

    def get(self):
        return _daskzarr.compute_graph(self.dsk, self.key)


def inputs_of(d, index, blocks):
    """Block k of dask array `d` for every k: inlined graphs when no task of
    one block's graph is shared by another's, else the keys themselves (and
    True)."""
    graph = dict(d.__dask_graph__())
    subs, owner = [], {}
    for k in range(blocks):
        key = (d.name,) + index(k)
        sub = _daskzarr.own_graph(graph, [key])
        for t in _daskzarr.graph_tasks(sub):
            if owner.setdefault(t, k) != k:
                return [(d.name,) + index(k) for k in range(blocks)], True
        subs.append(Inline(sub, key))
    return subs, False


def read_inputs(*inputs):
    """A task's inputs, with those inlined read now."""
    return [a.get() if isinstance(a, Inline) else a for a in inputs]


def read_chunk(xc, yc, zc, panels, src, dbl, dd, na, nb):
    """One task a chunk: the routine's arguments for its receiving points, for
    every flow's call to take."""
    return chunk_args(*read_inputs(xc, yc, zc, panels, src, dbl, dd), na, nb)


#: Output buffers of earlier flow tasks, by their shapes: at most REUSED of
#: each of the last two shapes, in a process. A buffer is free again once
#: nothing but this table refers to any of its arrays: the values and the
#: views that dask and its consumers held are gone, as they would be before
#: the memory was freed. A new buffer costs a page fault a page as the
#: routine first writes it, which takes longer than the routine's own work.
buffers = {}
buffers_lock = threading.Lock()
REUSED = 2


def references(arrays):
    return [sys.getrefcount(a) for a in arrays]


# The count of an array referred to by its list alone, read as a free buffer's is.
FREE = references([np.empty(0)])[0]


def output_buffer(source_doublet_shape, doublet_only_shape):
    """The output arrays of a call: a free buffer of these shapes, or a new one."""
    key = (source_doublet_shape, doublet_only_shape)
    with buffers_lock:
        held = buffers.pop(key, [])
        for other in list(buffers)[:-1]:
            del buffers[other]
        buffers[key] = held
        for b in held:
            if all(n == FREE for n in references(b)):
                return tuple(b)  # referred to by the caller now, before the lock is let go
        new = _result.Result.empty(source_doublet_shape, doublet_only_shape).arrays()
        if len(held) < REUSED:
            held.append(new)
        return tuple(new)


def hand_on(args):
    return args


def call_chunk(K, M, args, source_doublet_shape, doublet_only_shape):
    """One task a flow and chunk: the outputs of the chunk's receiving
    points, shaped like its block."""
    layout = _validation.layout(*args)
    out = _result.Result(*output_buffer(tuple(layout.source_doublet_shape),
                                        tuple(layout.doublet_only_shape)))
    r = _call.unsteady_subsonic(*args, K, M, out=out, threads=1)
    shapes = _slots.by_panel_set(source_doublet_shape, doublet_only_shape)
    return tuple(a.reshape(shape) for a, shape in zip(r.arrays(), shapes))


def pick(outputs, o, _):
    """Block o of a flow task's outputs (the flow's hand-over, the third
    argument, only orders it)."""
    return outputs[o]


def build(arrays, flows, leading, chunk_points):
    layout = _validation.layout(*arrays, array_types=ARRAY_TYPES)
    args = dict(zip(POINTS + PANELS + STEADY, arrays))
    mc, nc, mp, np_, md, nd = layout.counts
    na, nb = mp * np_, md * nd
    points = points_per_chunk(chunk_points, 8 * sum(_slots.by_panel_set(na, nb)))
    source_doublet_shape = tuple(layout.source_doublet_shape)
    doublet_only_shape = tuple(layout.doublet_only_shape)
    flat = len(source_doublet_shape) == 2 and len(doublet_only_shape) == 2
    if flat:
        # 2-D steady matrices: blocks are ranges of the flat point index, and
        # the point grids are read flat.
        sizes = split_axis(mc * nc, points)
        grid = [(k,) for k in range(len(sizes))]
        point_chunks = (sizes,)
    else:
        # Block k is block grid[k] = (bi, bj) of the receiving grid; its
        # points are one range of the flat point index, of sizes[k] points.
        rows, cols = grid_chunks(mc, nc, points)
        grid = list(itertools.product(range(len(rows)), range(len(cols))))
        sizes = tuple(r * c for r in rows for c in cols)
        point_chunks = (rows, cols)

    def blocking(shape):
        """Chunks of a steady or output matrix, and the chunk index of block k."""
        if len(shape) == 4:
            return point_chunks + ((shape[2],), (shape[3],)), lambda k: grid[k] + (0, 0)
        return (sizes, (shape[1],)), lambda k: (k, 0)

    shape_of_set = {_slots.SOURCE_DOUBLET: source_doublet_shape,
                    _slots.DOUBLET_ONLY: doublet_only_shape}
    steady_shapes = {i.name: shape_of_set.get(i.grid) for i in _slots.INPUTS}
    token = uuid.uuid4().hex
    reads, compute = f"sdpminf-steady-{token}", f"sdpminf-unsteady-{token}"
    blocks = len(grid)
    inputs, read, deps, keyed_inputs = {}, {}, [], set()
    for name in POINTS + STEADY:
        a = args[name]
        if a is not None:
            if name in POINTS:
                chunks, index = point_chunks, grid.__getitem__
                a = a.reshape(-1) if flat else a
            else:
                chunks, index = blocking(steady_shapes[name])
            d = dask_blocks(f"sdpminf-{name}-{token}", a, chunks)
            inputs[name] = (d, index)
            read[name], keyed = inputs_of(d, index, blocks)
            if keyed:
                deps.append(d)
                keyed_inputs.add(name)

    panels, panel_deps = [], []
    for name in PANELS:
        a = args[name]
        if isinstance(a, da.Array):
            a = a.rechunk(-1)
            panel_deps.append(a)
            a = (a.name,) + (0,) * a.ndim
        panels.append(a)
    # The fused tasks (_fused) share one key for all the panel coordinates.
    panels_key = f"sdpminf-panels-{token}"
    panels_task = (panel_arrays, *panels)
    # Here each chunk's read computes them itself (they are small beside its
    # steady rows), so that it depends on nothing another worker holds.
    panel_graph = dict(HighLevelGraph.merge(*(d.__dask_graph__() for d in panel_deps)))
    panel_graph = _daskzarr.own_graph(panel_graph, [k for k in panels if isinstance(k, tuple)])
    panel_graph[panels_key] = panels_task
    panel_read = Inline(panel_graph, panels_key)

    def block_shape(chunks, index):
        """The shape of block k of an output matrix, of one flow."""
        return lambda k: tuple(c[i] for c, i in zip(chunks, index(k)))

    source_doublet_chunks, source_doublet_index = blocking(source_doublet_shape)
    doublet_only_chunks, doublet_only_index = blocking(doublet_only_shape)
    source_doublet_block = block_shape(source_doublet_chunks, source_doublet_index)
    doublet_only_block = block_shape(doublet_only_chunks, doublet_only_index)
    lead = (1,) if leading else ()
    # Task (reads, 0, k) reads chunk k's inputs; (reads, f, k) hands them on
    # to flow f, after flow f - 1's, without computing that flow. Flow f's
    # task depends on its hand-over alone, so distributed runs every flow of
    # a chunk where the chunk was read (its work stealing still moves tasks
    # to a worker that would idle otherwise). In the graphs of da.store and
    # dask.compute, dask's order then puts a flow's outputs (which also take
    # the hand-over) right after its task, before the next flow's. The steady
    # rows are read once per chunk; a slice of some flows computes those
    # flows only.
    dsk = {}
    for k in range(blocks):
        for f, (K, M) in enumerate(flows):
            if f == 0:
                dsk[(reads, 0, k)] = (read_chunk,
                                      *(read[n][k] if n in read else None for n in POINTS),
                                      panel_read,
                                      *(read[n][k] if n in read else None for n in STEADY),
                                      na, nb)
            else:
                dsk[(reads, f, k)] = (hand_on, (reads, f - 1, k))
            dsk[(compute, f, k)] = (call_chunk, K, M, (reads, f, k),
                                    lead + source_doublet_block(k), lead + doublet_only_block(k))
    base = HighLevelGraph.merge(*(d.__dask_graph__() for d in deps))
    layers = dict(base.layers)
    dependencies = dict(base.dependencies)
    for name, needs in ((reads, {d.name for d in deps}), (compute, {reads})):
        layers[name] = {key: t for key, t in dsk.items() if key[0] == name}
        dependencies[name] = needs

    # Each output array picks its part of every task's tuple.
    flow_chunks = ((1,) * len(flows),) if leading else ()
    outs = []
    for o, name in enumerate(_slots.OUTPUT_NAMES):
        out = f"sdpminf-{name}-{token}"
        chunks, index = _slots.by_panel_set((source_doublet_chunks, source_doublet_index),
                                            (doublet_only_chunks, doublet_only_index))[o]
        layers[out] = {(out,) + ((f,) if leading else ()) + index(k):
                       (pick, (compute, f, k), o, (reads, f, k))
                       for f in range(len(flows)) for k in range(blocks)}
        dependencies[out] = {compute, reads}
        outs.append((out, flow_chunks + chunks))
    hlg = HighLevelGraph(layers, dependencies)
    if flows:
        arrays = [da.Array(hlg, out, chunks, dtype=np.float64) for out, chunks in outs]
    else:
        # No flows, as the numpy sweep allows: arrays with an empty leading axis.
        shapes = _slots.by_panel_set(source_doublet_shape, doublet_only_shape)
        arrays = [da.empty((0,) + shapes[o],
                           dtype=np.float64, chunks=((0,),) + c[1:])
                  for o, (_, c) in enumerate(outs)]
    result = _result.LazyResult(*arrays)
    result._plan = Plan(
        names=[a.name for a in arrays], flows=list(flows), leading=leading, blocks=blocks,
        inputs=inputs, read=read, keyed=keyed_inputs, na=na, nb=nb,
        source_doublet_index=source_doublet_index, doublet_only_index=doublet_only_index,
        source_doublet_chunks=source_doublet_chunks, doublet_only_chunks=doublet_only_chunks,
        panels_key=panels_key, panels_task=panels_task,
        panel_deps=panel_deps, args=args, counts=layout.counts,
        source_doublet_block=source_doublet_block, doublet_only_block=doublet_only_block)
    return _result.with_flows(result, flows, leading)


class Plan:
    """What build knew: enough to compute the same outputs in other tasks."""

    __slots__ = ("names", "flows", "leading", "blocks", "inputs", "read", "keyed", "na", "nb",
                 "source_doublet_index", "doublet_only_index", "source_doublet_chunks",
                 "doublet_only_chunks", "source_doublet_block", "doublet_only_block", "panels_key",
                 "panels_task", "panel_deps", "args", "counts")

    def __init__(self, **fields):
        missing = set(self.__slots__) - set(fields)
        if missing:
            raise TypeError(f"Plan: no {', '.join(sorted(missing))}")
        for name, value in fields.items():
            setattr(self, name, value)


def compute_all(collections, client, progress):
    """The values of dask collections, with a progress bar if asked."""
    if client is not None:
        futures = client.compute(list(collections))
        if progress:
            from distributed import progress as show

            show(futures)
        return client.gather(futures)
    if progress:
        from dask.diagnostics import ProgressBar

        with ProgressBar():
            return dask.compute(*collections)
    return dask.compute(*collections)


def client_of(scheduler):
    client = getattr(scheduler, "__self__", None)
    try:
        from distributed import Client
    except ImportError:
        return None
    return client if isinstance(client, Client) else None


def worker_count(scheduler, client):
    if client is not None:
        return max(1, len(client.scheduler_info()["workers"]))
    if scheduler is dask.local.get_sync:
        return 1
    from dask.system import CPU_COUNT

    return dask.config.get("num_workers", None) or CPU_COUNT
