"""Fused tasks: one task per chunk of receiving points computes every flow of it.

A sweep's graph has one task per flow and chunk; Dask then runs tasks of one
chunk on several workers, moving that chunk's steady blocks between them, and
gives each task fresh output memory. Here one task per chunk reads its inputs
itself (their graphs inlined where no other chunk shares them), computes the
flows in turn into one buffer, and for to_zarr writes each flow's chunks as
soon as they are ready. Chunk k is placed on worker k mod n, or on another
when that one is gone. `wanted` says when this pays: at least as many chunks
as workers.
"""

import operator
import uuid

import dask.array as da
import numpy as np
from dask.highlevelgraph import HighLevelGraph, MaterializedLayer

from . import _call, _daskzarr, _graph, _result, _slots, _store, _storegraph, _validation


def wanted(plan, fuse, scheduler, client):
    """Whether to compute `plan` (None: not a plan of this package's) fused:
    fuse=True always, False never, None when there are chunks for every worker."""
    return (plan is not None and fuse is not False and bool(plan.flows)
            and (fuse or plan.blocks >= _graph.worker_count(scheduler, client)))


def fused_graph(plan, client, task):
    """One task per chunk of receiving points: task(k, inputs) makes chunk k's
    task (or None) from its inputs (point grids, the panels' key, steady
    blocks). Returns the graph, the tasks' layer and their keys."""
    name = f"sdpminf-fused-{uuid.uuid4().hex}"
    # The inputs as the lazy arrays' reads take them: inlined where they can be.
    args = plan.read
    deps = list(plan.panel_deps) + [plan.inputs[n][0] for n in plan.keyed]
    layer = {}
    for k in range(plan.blocks):
        t = task(k, (*(args[n][k] if n in args else None for n in _graph.POINTS),
                     plan.panels_key,
                     *(args[n][k] if n in args else None for n in _graph.STEADY)))
        if t is not None:
            layer[(name, k)] = t
    annotations = {}
    if client is not None:
        # Chunk k on worker k mod n, or on another when that one is gone.
        workers = sorted(client.scheduler_info()["workers"])
        if workers:
            annotations = dict(workers=lambda key: [workers[key[1] % len(workers)]],
                               allow_other_workers=True)
    base = HighLevelGraph.merge(*(d.__dask_graph__() for d in deps))
    panels = plan.panels_key
    graph = HighLevelGraph(
        {**base.layers, panels: MaterializedLayer({panels: plan.panels_task}),
         name: MaterializedLayer(layer, annotations=annotations or None)},
        {**base.dependencies, panels: {d.name for d in plan.panel_deps},
         name: {panels} | {d.name for d in deps}})
    return graph, name, list(layer)


def write_graph(plan, targets, done, client, write_run):
    """to_zarr's tasks: each computes every flow of its chunk in turn into one
    buffer and writes that flow's chunk of every output before the next."""
    lead = plan.leading

    def task(k, inputs):
        output_chunks = _slots.by_panel_set(plan.source_doublet_index(k),
                                            plan.doublet_only_index(k))
        todo = []
        for f, (K, M) in enumerate(plan.flows):
            chunks = [(o, ((f,) if lead else ()) + c) for o, c in enumerate(output_chunks)]
            write = [(o, i) for o, i in chunks if _daskzarr.chunk_key(targets[o], i) not in done]
            if write:
                todo.append((K, M, write))
        if not todo:
            return None
        return (write_task, todo, *inputs, plan.na, plan.nb, plan.source_doublet_block(k),
                plan.doublet_only_block(k), targets, write_run)

    graph, name, keys = fused_graph(plan, client, task)
    return _storegraph.finished(graph, name, keys, targets, write_run)


def lazy_arrays(plan, client):
    """compute's arrays: each task computes every flow of its chunk straight into
    the block it returns, so chunks span the whole flow axis."""
    flows = plan.flows

    def task(k, inputs):
        return (values_task, flows, plan.leading, *inputs, plan.na, plan.nb,
                plan.source_doublet_block(k), plan.doublet_only_block(k))

    graph, name, keys = fused_graph(plan, client, task)
    lead = ((len(flows),),) if plan.leading else ()
    arrays = []
    for o, out in enumerate(_slots.OUTPUT_NAMES):
        chunks, index = ((plan.source_doublet_chunks, plan.source_doublet_index)
                         if _slots.OF_SOURCE_DOUBLET[o]
                         else (plan.doublet_only_chunks, plan.doublet_only_index))
        layer_name = f"{name}-{out}"
        layer = {(layer_name,) + ((0,) if plan.leading else ()) + index(k):
                 (operator.getitem, (name, k), o) for k in range(plan.blocks)}
        g = HighLevelGraph({**graph.layers, layer_name: MaterializedLayer(layer)},
                           {**graph.dependencies, layer_name: {name}})
        arrays.append(da.Array(g, layer_name, lead + chunks, dtype=np.float64))
    return arrays


def values_task(flows, lead, xc, yc, zc, panels, src, dbl, dd, na, nb, source_doublet_shape,
                doublet_only_shape):
    """compute's fused task: every flow of one chunk into the blocks it returns."""
    args = _graph.chunk_args(*_graph.read_inputs(xc, yc, zc, panels, src, dbl, dd), na, nb)
    layout = _validation.layout(*args)
    shapes = [tuple(s) for s in layout.output_shapes()]
    blocks = [np.empty((len(flows),) + s) for s in shapes]
    for f, (K, M) in enumerate(flows):
        out = _result.Result(*(b[f] for b in blocks))
        _call.unsteady_subsonic(*args, K, M, out=out, threads=1)
    block = _slots.by_panel_set(source_doublet_shape, doublet_only_shape)
    return tuple(b.reshape(((len(flows),) if lead else ()) + s) for b, s in zip(blocks, block))


def write_task(todo, xc, yc, zc, panels, src, dbl, dd, na, nb, source_doublet_shape,
               doublet_only_shape, targets, write_run):
    """to_zarr's fused task: for each flow of `todo` in turn, one call into the
    same buffer, then that flow's chunks written (the output and chunk index
    of each, as `todo` lists them)."""
    args = _graph.chunk_args(*_graph.read_inputs(xc, yc, zc, panels, src, dbl, dd), na, nb)
    shapes = _slots.by_panel_set(source_doublet_shape, doublet_only_shape)
    out = None
    for K, M, write in todo:
        out = _call.unsteady_subsonic(*args, K, M, out=out, threads=1)
        arrays = out.arrays()
        for o, index in write:
            _store.write_chunk(targets[o], index, arrays[o].reshape(shapes[o]), write_run)
    return None
