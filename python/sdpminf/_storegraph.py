"""Dask graphs of stores: the arrays to_zarr writes and the tasks that write
them chunk by chunk, with the completion marker last (_store writes each
chunk and the marker), and the lazy result open_zarr makes of a checked
store (_storeread)."""

import itertools
import uuid

import dask.array as da
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph

from . import _daskzarr, _graph, _result, _store, _storeread


def arrays_to_write(result):
    """The arrays of `result` as dask arrays zarr can store as they are chunked."""
    return [zarr_chunked(a) if isinstance(a, da.Array) else da.from_array(a, chunks="auto")
            for a in result.arrays()]


def zarr_chunked(a):
    """`a` with chunks a zarr array can take: equal along each axis but the last."""
    if all(len(set(c[:-1])) <= 1 and c[-1] <= c[0] for c in a.chunks):
        return a
    return a.rechunk(tuple(max(c) for c in a.chunks))


def finished(graph, name, keys, targets, write_run):
    """A Delayed that writes the completion marker once every key is done."""
    done = name + "-complete"
    layer = {done: (_store.mark_complete, targets[0].store, write_run.run, *keys)}
    graph = HighLevelGraph({**graph.layers, done: layer},
                           {**graph.dependencies, done: {name} if keys else set()})
    return Delayed(done, graph, layer=done)


def store_blocks(targets, indexes, write_run, *blocks):
    for target, index, block in zip(targets, indexes, blocks):
        _store.write_chunk(target, index, block, write_run)


def store_call(targets, index, write, write_run, outputs, *_):
    for o in write:
        _store.write_chunk(targets[o], index, outputs[o], write_run)


def routine_call_of(arrays, index):
    """The keys of the routine call whose outputs are block `index` of the
    arrays, if they are (see _graph.build), and of the task that orders it;
    else None."""
    keys = set()
    for o, a in enumerate(arrays):
        task = _daskzarr.task_of(a.__dask_graph__(), (a.name,) + index)
        if not (task is not None and task[0] is _graph.pick and len(task[1]) == 3
                and task[1][1] == o):
            return None
        keys.add(task[1][0::2])
    return keys.pop() if len(keys) == 1 else None


def write_graph(arrays, targets, done, write_run):
    """Stores each array in its target, but the chunks in `done`. Where the
    arrays have the same blocks, one task writes block i of every array, and
    where those blocks are the outputs of one routine call it takes them
    straight from the call: the outputs are written where they were computed,
    and freed together. (A store of each array on its own lets Dask order many
    calls ahead of the writes of the other arrays, holding their outputs
    meanwhile, and move outputs between workers.)"""
    name = f"sdpminf-store-{uuid.uuid4().hex}"
    layer, needs = {}, {a.name for a in arrays}
    if len({a.numblocks for a in arrays}) == 1:
        for index in itertools.product(*(range(n) for n in arrays[0].numblocks)):
            write = [o for o, t in enumerate(targets) if _daskzarr.chunk_key(t, index) not in done]
            if not write:
                continue
            call = routine_call_of(arrays, index)
            if call is not None:
                layer[(name,) + index] = (store_call, targets, index, write, write_run, *call)
                needs.update(k[0] for k in call)
            else:
                layer[(name,) + index] = (store_blocks, [targets[o] for o in write],
                                          [index] * len(write), write_run,
                                          *((arrays[o].name,) + index for o in write))
    else:
        for o, (a, t) in enumerate(zip(arrays, targets)):
            for index in itertools.product(*(range(n) for n in a.numblocks)):
                if _daskzarr.chunk_key(t, index) not in done:
                    layer[(name, o) + index] = (store_blocks, [t], [index], write_run,
                                                (a.name,) + index)
    graph = HighLevelGraph.merge(*(a.__dask_graph__() for a in arrays))
    graph = HighLevelGraph({**graph.layers, name: layer}, {**graph.dependencies, name: needs})
    return finished(graph, name, list(layer), targets, write_run)


def open_result(path, verify, allow_incomplete):
    """open_zarr of `path`: the checked store as a LazyResult."""
    arrays, meta, absent = _storeread.read(path, verify, allow_incomplete)
    result = _result.with_flows(_result.LazyResult(*(da.from_zarr(a) for a in arrays)),
                                meta["flows"], meta["sweep"])
    result.stored = meta
    result.missing_chunks = {n: v for n, v in absent.items() if v}
    if meta["sweep"]:
        result.missing_flows = sorted({i[0] for v in absent.values() for i in v})
    else:
        result.missing_flows = [0] if result.missing_chunks else []
    return result
