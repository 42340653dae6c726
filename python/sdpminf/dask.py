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
the receiving points only, about 128 MB of output (all the output matrices) per chunk
unless `chunk_points` says how many points a chunk has. Plain dask (compute,
da.store, xarray, slices) runs every flow of a chunk where its inputs were
read, one flow after another.

The keyword options are those of the package's option table (sdpminf._options),
checked as the numpy API checks its own. The work is done in private modules:
_graph (the graph of one read per chunk and one task per flow and chunk),
_fused (one task per chunk for every flow, placed with its data), _store
(what a zarr store records, and how it is made, written and resumed),
_storeread (its checks when read back), _storegraph (the tasks that write
it, and the lazy result read from it), _pathsafety (what may be written and
removed at its path) and _folder (a store's directory reached through one
descriptor, and the writer's lock).
"""

import dask
import numpy as np

from . import _flutter, _fused, _graph, _pathsafety, _result, _store, _storegraph, _validation
from ._graph import CHUNK_BYTES
from ._options import Keywords
from ._schema import StoreError
from ._storeread import VERIFY_BYTES

__all__ = ["unsteady_subsonic", "sweep", "compute", "open_zarr", "to_zarr", "CHUNK_BYTES",
           "VERIFY_BYTES", "StoreError"]

_LAZY = Keywords("lazy")
_COMPUTE = Keywords("compute")
_TO_ZARR = Keywords("to_zarr")
_OPEN_ZARR = Keywords("open_zarr")


@_LAZY.entry
def unsteady_subsonic(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src_steady, dbl_steady,
                      dd_steady, K=_validation.REQUIRED, M=_validation.REQUIRED, **options):
    """Unsteady subsonic influence coefficients for one (K, M), as lazy dask arrays.

    Arguments are those of `sdpminf.unsteady_subsonic`, each a numpy or a dask
    array.

    Options
    -------
    {options}

    Returns a `sdpminf.Result` of dask arrays shaped like the numpy API's,
    chunked along the receiving points only; every element has the bits of
    the numpy API's single call. Raises the numpy API's TypeError or
    ValueError here, before anything is computed.
    """
    flow = _validation.single_flow(K, M, options)
    opts = _LAZY.read(options)
    return _graph.build((xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src_steady, dbl_steady,
                         dd_steady), [flow], False, opts.chunk_points)


@_LAZY.entry
def sweep(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src_steady, dbl_steady, dd_steady, flows,
          **options):
    """A flutter sweep as one `sdpminf.Result` of lazy dask arrays.

    Each array has a leading axis of len(flows): entry f is the result for
    flows[f] = (K, M). Otherwise as `unsteady_subsonic`; the inputs and every
    flow are validated here. In the arrays each (K, M) and range of receiving
    points is a task of its own; `to_zarr` and `compute` of the result run one
    task per range of receiving points for all flows instead (see their
    `fuse`). A lost worker costs only the tasks it held. An empty `flows`
    gives arrays with an empty leading axis.

    Options
    -------
    {options}
    """
    opts = _LAZY.read(options)
    checked = _flutter.like(flows, _validation.check_flows(flows))
    return _graph.build((xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src_steady, dbl_steady,
                         dd_steady), checked, True, opts.chunk_points)


@_COMPUTE.entry
def compute(result, **options):
    """Computes a Result of dask arrays into a `sdpminf.Result` of numpy arrays.

    For a sweep or call built by this module, fused (see `fuse`), one task per
    chunk of receiving points computes every flow of it straight into the
    block it returns, reading its inputs itself; otherwise dask computes the
    arrays as they are. The bits are the same either way. The whole result
    must fit in this process's memory (`to_zarr` needs no more than chunks).

    Options
    -------
    {options}
    """
    opts = _COMPUTE.read(options)
    scheduler = dask.base.get_scheduler()
    client = _graph.client_of(scheduler)
    plan = _result.plan_of(result)
    arrays = result.arrays()
    if _fused.wanted(plan, opts.fuse, scheduler, client):
        arrays = _fused.lazy_arrays(plan, client)
    values = _graph.compute_all(arrays, client, opts.progress)
    out = _result.Result(*(np.asarray(v) for v in values))
    return _result.with_flows(out, getattr(result, "flows", None),
                              bool(getattr(result, "has_flow_axis", False)))


@_TO_ZARR.entry
def to_zarr(result, path, **options):
    """Writes the output arrays of `result` to a zarr group at `path`.

    path: a directory (resolved as the OS resolves it, symbolic links and
    ``..`` included), or a zarr store or mapping. It must not exist, be an
    empty directory, or hold a store this package wrote: anything else, an
    empty path and None are refused, whatever `overwrite` says.

    Each dask chunk is written by the task that computes it, so no process
    holds a whole matrix; numpy arrays are written as they are. The group
    records the package and library versions and digests, the target, the
    flows, shapes and chunks, a manifest of its metadata, a record of every
    chunk as it is written and, last, that it is complete; xarray.open_zarr
    opens it. A directory store is locked for the run: a second writer gets
    a StoreError naming the holder. `resume` continues only what the same
    library wrote for the same problem, and `overwrite` removes only what
    the package created there (StoreError otherwise).

    Options
    -------
    {options}
    """
    opts = _TO_ZARR.read(options)
    store, where = _pathsafety.resolve(path, "to_zarr")
    scheduler = dask.base.get_scheduler()
    client = _graph.client_of(scheduler)
    arrays = _storegraph.arrays_to_write(result)
    ready = _store.prepare(result, arrays, store, where, opts, client)
    if ready is None:  # resumed, and complete already
        return None if opts.compute else dask.delayed(None)
    targets, done, write_run = ready
    try:
        plan = _result.plan_of(result)
        if _fused.wanted(plan, opts.fuse, scheduler, client):
            stored = _fused.write_graph(plan, targets, done, client, write_run)
        else:
            stored = _storegraph.write_graph(arrays, targets, done, write_run)
        if not opts.compute:
            return stored
        try:
            _graph.compute_all([stored], client, opts.progress)
        except BaseException:
            _store.stopped.add(write_run.run)  # tasks of this process still running write no more
            raise
    finally:
        _store.release(write_run.run)  # the writer's lock
    return None


@_OPEN_ZARR.entry
def open_zarr(path, **options):
    """Reads a group written by `Result.to_zarr` back as a `sdpminf.Result` of
    dask arrays (chunked as stored), with `flows` and `sweep` as written.

    Checks that every metadata file is as the package wrote it (its
    manifest), that the attributes have their types, that every array's
    shape, chunks and layout are those recorded, that every chunk has been
    written with a record naming it (and, uncompressed, has its size) and
    that the store is complete. Any fault is a StoreError (a ValueError)
    naming the array and the chunk, or the file. The result's
    `stored` holds the attributes the store records; `missing_flows` and
    `missing_chunks` say what an incomplete store lacks.

    Options
    -------
    {options}
    """
    opts = _OPEN_ZARR.read(options)
    return _storegraph.open_result(path, opts.verify, opts.allow_incomplete)
