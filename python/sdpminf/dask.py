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

import collections.abc
import functools
import hashlib
import itertools
import json
import operator
import os
import platform
import uuid

import dask
import dask.array as da
import numpy as np
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph, MaterializedLayer

import sdpminf
from sdpminf import _validation

__all__ = ["unsteady_subsonic", "sweep", "compute", "open_zarr", "to_zarr", "CHUNK_BYTES",
           "VERIFY_BYTES"]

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
    flow are validated here. In the arrays each (K, M) and range of receiving
    points is a task of its own; `to_zarr` of the result runs one task per
    range of receiving points for all flows instead (see `to_zarr`). A lost
    worker costs only the tasks it held. An empty `flows` gives arrays with
    an empty leading axis.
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
    panels_task = (_panels, *panels)
    panel_deps = deps[len(inputs):]
    dsk = {panels_key: panels_task}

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
    if flows:
        arrays = [da.Array(hlg, out, chunks, dtype=np.float64) for out, chunks in outs]
    else:
        # No flows, as the numpy sweep allows: arrays with an empty leading axis.
        arrays = [da.empty((0,) + (shape_a if o < 4 else shape_b), dtype=np.float64,
                           chunks=((0,),) + c[1:]) for o, (_, c) in enumerate(outs)]
    result = _Result(*arrays)
    result._plan = _Plan(
        names=[a.name for a in arrays], flows=list(flows), leading=leading, blocks=len(grid),
        inputs={n: (d, inputs[n][1]) for n, d in zip(inputs, deps)}, na=na, nb=nb,
        index_a=index_a, index_b=index_b, chunks_a=chunks_a, chunks_b=chunks_b,
        panels_key=panels_key, panels_task=panels_task,
        panel_deps=panel_deps, args=args, counts=layout.counts,
        block_a=lambda k: tuple(c[i] for c, i in zip(chunks_a, index_a(k))),
        block_b=lambda k: tuple(c[i] for c, i in zip(chunks_b, index_b(k))))
    return _tag(result, flows, leading)


class _Plan:
    """What _build knew: enough to compute the same outputs in other tasks."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


class _Result(sdpminf.Result):
    """A Result of this module: with what built it (a sweep's) or what the store
    it was read from records (open_zarr's)."""

    __slots__ = ("_plan", "stored", "missing_flows", "missing_chunks")


def _tag(result, flows, leading):
    result.flows = None if flows is None else [tuple(f) for f in flows]
    result.sweep = leading
    return result


# --------------------------------------------------------------------------- stores

#: open_zarr verifies every chunk's checksum by default up to this many bytes of arrays.
VERIFY_BYTES = 2 * 10**9

_FORMAT = 1
_SUMS = ".sdpminf/sums/"  # + a chunk's key: the checksum of the chunk as written
_MEMBERS = sdpminf.Result.names + (".sdpminf",)
# What a store records about the problem; a resumed store must agree on each.
_SAME = ("format", "reference_digest", "sweep", "flows", "shapes", "chunks", "compressor",
         "problem")


@functools.lru_cache(maxsize=None)
def _selftest():
    """What sdpminf-selftest (bundled with the package, or of the build the
    library comes from) says of the loaded library on this machine: its
    lines as a dict ("target", "version", "digest", ..., "result"), or {}
    where there is no such program."""
    import subprocess

    from .__main__ import _program

    try:
        library = sdpminf.load()._name
        done = subprocess.run([_program(library), library], capture_output=True, text=True,
                              timeout=120, stdin=subprocess.DEVNULL)
    except (OSError, subprocess.SubprocessError):
        return {}
    fields = {}
    for line in done.stdout.splitlines():
        key, colon, value = line.partition(":")
        if colon:
            fields[key.strip()] = value.strip()
        elif line.strip() in ("ok", "DIFFERS"):
            fields["result"] = line.strip()
    return fields


@functools.lru_cache(maxsize=None)
def _target():
    """The target the library runs in this process: as the self-test reports
    it, else the best one the CPU's flags allow, said so."""
    said = _selftest().get("target", "").split()
    return said[0] if said else f"{_cpu_target()} (from the CPU's flags)"


def _cpu_target():
    """The library's best target that the CPU's flags allow."""
    machine = platform.machine().lower()
    if machine in ("x86_64", "amd64"):
        try:
            with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
                flags = next((line.split(":", 1)[1].split() for line in f
                              if line.startswith("flags")), None)
        except OSError:
            flags = None
        if flags is None:
            return "x86-64 (flags not known)"
        return "avx512" if "avx512f" in flags else "avx2" if "avx2" in flags else "sse2"
    return "neon" if machine in ("aarch64", "arm64") else "scalar"


@functools.lru_cache(maxsize=None)
def _library_sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def _provenance():
    path = sdpminf.load()._name
    try:
        digest = _library_sha256(path)
    except OSError:
        digest = None
    test = _selftest()
    return {"package_version": sdpminf.__version__,
            "library_version": test.get("version", sdpminf.__version__),
            "library_sha256": digest,
            "library_file": os.path.basename(path),
            "reference_digest": _reference_digest(),
            "target": _target(),
            # sdpminf-selftest on the machine that created the store: "ok" when
            # the library gave the reference bits there, None without the program.
            "selftest": test.get("result")}


def _reference_digest():
    from . import _version

    return getattr(_version, "__reference_digest__", "unknown")


class _Writing:
    """How the tasks of one to_zarr write: with checksums or not, and the run's
    id, which the store lists while the run may write into it."""

    __slots__ = ("checksums", "run")

    def __init__(self, checksums, run):
        self.checksums, self.run = checksums, run


_stopped = set()  # the runs of this process whose to_zarr was interrupted


def _check_current(store, run):
    """Raises if run may no longer write: its to_zarr was interrupted in this
    process, or the store was replaced or continued by another to_zarr since
    (tasks still running after an interrupt must not write into it)."""
    if run in _stopped:
        raise RuntimeError(f"to_zarr run {run} was interrupted; its tasks stop")
    try:
        runs = json.loads(bytes(store[".zattrs"]))["sdpminf"]["runs"]
    except (KeyError, ValueError, TypeError):
        runs = ()
    if run not in runs:
        raise RuntimeError(f"to_zarr run {run}: the store was replaced or continued by "
                           "another to_zarr; this run stops")


def _write_chunk(target, index, block, how):
    """Writes `block` as chunk `index` of the zarr array `target`, then its
    record (the SHA-256 and size of the bytes stored, and the run): a chunk
    with a record was written whole (a directory store writes a file under a
    temporary name, then renames it)."""
    if block.size == 0:
        return
    _check_current(target.store, how.run)
    shape = target.chunks
    if block.ndim < len(shape):  # one flow of a sweep
        block = block.reshape((1,) * (len(shape) - block.ndim) + block.shape)
    if block.shape != shape:  # the last chunk of an axis: zarr stores it whole
        full = np.full(shape, target.fill_value, np.float64)
        full[tuple(slice(0, n) for n in block.shape)] = block
        block = full
    block = np.ascontiguousarray(block, dtype=np.float64)
    data = block if target.compressor is None else target.compressor.encode(block)
    data = memoryview(data).cast("B")
    key = target._chunk_key(index)
    target.store[key] = data
    target.store[_SUMS + key] = json.dumps({
        "sha256": hashlib.sha256(data).hexdigest() if how.checksums else None,
        "bytes": len(data), "target": _target(), "run": how.run}).encode()


def _resolve(path, what):
    """The store at `path` and how messages name it: a path as the OS resolves it."""
    import zarr

    if path is None:
        raise TypeError(f"{what}: expected a path or a zarr store for path, got None")
    if isinstance(path, (str, bytes, os.PathLike)):
        where = os.fsdecode(os.fspath(path))
        if where == "":
            raise ValueError(f"{what}: an empty path names no store")
        where = os.path.realpath(where)
        if os.path.lexists(where) and not os.path.isdir(where):
            if what == "to_zarr":
                raise FileExistsError(f"{where}: exists and is not a store sdpminf wrote; not "
                                      "replaced (overwrite=True replaces only such a store)")
            raise ValueError(f"{where}: not a stored result; it is not a directory")
        return zarr.storage.DirectoryStore(where), where
    if isinstance(path, zarr.storage.BaseStore):
        return path, f"zarr store {type(path).__name__}"
    if isinstance(path, collections.abc.MutableMapping):
        return zarr.storage.KVStore(path), f"mapping {type(path).__name__}"
    raise TypeError(f"{what}: expected a path or a zarr store for path, "
                    f"got {type(path).__name__}")


def _recorded_attrs(store):
    """The package's attributes of the group in `store`, or None."""
    try:
        raw = store[".zattrs"]
    except KeyError:
        return None
    try:
        attrs = json.loads(bytes(raw))
    except ValueError:
        return None
    meta = attrs.get("sdpminf") if isinstance(attrs, dict) else None
    if isinstance(meta, dict) and meta.get("format") == _FORMAT and ".zgroup" in store:
        return meta
    return None


def _is_empty(store, where):
    import zarr

    if isinstance(store, zarr.storage.DirectoryStore):
        if not os.path.lexists(where):
            return True
        if not os.path.isdir(where):
            return False
        return not os.listdir(where)
    return next(iter(store.keys()), None) is None


def _clear(store):
    """Removes the package's own entries of the store (and nothing else)."""
    import zarr

    for name in _MEMBERS:
        zarr.storage.rmdir(store, name)
    for key in (".zattrs", ".zgroup"):
        try:
            del store[key]
        except KeyError:
            pass


def _chunk_keys(name, shape, chunks):
    """Zarr's key of each chunk of an array, with the chunk's index."""
    grid = [range(-(-s // c)) for s, c in zip(shape, chunks)]
    return [(f"{name}/" + ".".join(map(str, i)) if shape else f"{name}/0", i)
            for i in itertools.product(*grid)]


def _listing(store, path):
    import zarr

    try:
        return set(zarr.storage.listdir(store, path))
    except (FileNotFoundError, KeyError, NotADirectoryError):
        return set()


def _recorded(store, name):
    """Chunks of array `name` that have a checksum, as zarr keys."""
    return {f"{name}/{c}" for c in _listing(store, _SUMS + name)}


def _fingerprint(result, arrays):
    """A digest of what determines the outputs, as far as it is known without
    computing anything: the bits of every numpy input (or output), the shape
    and chunks of every dask one."""
    h = hashlib.sha256()

    def add(name, a):
        h.update(name.encode())
        if a is None:
            h.update(b"none")
        elif isinstance(a, np.ndarray):
            h.update(repr(a.shape).encode())
            h.update(np.ascontiguousarray(a))
        else:
            h.update(repr((a.shape, a.chunks)).encode())

    plan = _plan_of(result)
    if plan is not None:
        for name, a in plan.args.items():
            add(name, a)
        h.update(repr(plan.flows).encode())
    else:
        for name, a in zip(sdpminf.Result.names, arrays):
            add(name, a)
    return h.hexdigest()


def _plan_of(result):
    plan = getattr(result, "_plan", None)
    if plan is None:
        return None
    arrays = result.arrays()
    if all(isinstance(a, da.Array) for a in arrays) and [a.name for a in arrays] == plan.names:
        return plan
    return None  # its arrays were replaced since


def to_zarr(result, path, *, overwrite=False, resume=False, compute=True, compressor=None,
            progress=False, flows=None, fuse=None, checksums=True):
    """Writes the six arrays of `result` to a zarr group at `path`.

    path: a directory (resolved as the OS resolves it, symbolic links and
    ``..`` included), or a zarr store or mapping. It must not exist, be an
    empty directory, or hold a store this package wrote: anything else, an
    empty path and None are refused, whatever `overwrite` says.

    overwrite: replace a store this package wrote at `path` (otherwise it is
    an error). resume: continue a store this package wrote for the same
    problem, computing only the chunks it has not recorded (a store that is
    complete is left as it is); with another problem there, `overwrite`
    decides as without resume. compute=False returns a dask Delayed to
    compute later. compressor: a numcodecs codec; the default stores the
    bytes as they are, since the coefficients hardly compress. progress:
    show a progress bar while computing. flows: the (K, M) of each flow, for
    a result that does not carry them (a numpy Result holds no flow).
    checksums: record each chunk's SHA-256 as it is written (the default); False
    records only its size, which saves the time of hashing (about 60 ms a
    112 MB chunk on one core, three times the routine's) for stores that will
    not need open_zarr(verify=True) to find an altered byte.
    fuse: None (the default) computes a sweep built by this module with one
    task per chunk of receiving points, every flow in turn into one buffer,
    when there are at least as many chunks as workers; True always, False
    never (one task per flow and chunk).

    Each dask chunk is written by the task that computes it, so no process
    holds a whole matrix; numpy arrays are written as they are. The group
    records the package and library versions, the reference digest, the
    target, the flows, shapes and chunks, a checksum of every chunk as it is
    written and, last, that it is complete.
    """
    import zarr

    for name, value in (("overwrite", overwrite), ("resume", resume), ("compute", compute),
                        ("progress", progress), ("checksums", checksums)):
        if not isinstance(value, (bool, np.bool_)):
            raise TypeError(f"{name}: expected True or False, got {type(value).__name__}")
    if fuse is not None and not isinstance(fuse, (bool, np.bool_)):
        raise TypeError(f"fuse: expected None, True or False, got {type(fuse).__name__}")
    checksums = bool(checksums)
    store, where = _resolve(path, "to_zarr")
    if flows is None:
        flows = getattr(result, "flows", None)
    elif flows is not None:
        flows = _validation.check_flows(flows)
    leading = bool(getattr(result, "sweep", False))
    arrays = [_regular(a) if isinstance(a, da.Array) else da.from_array(a, chunks="auto")
              for a in result.arrays()]
    chunks = {n: [max(1, c[0]) for c in a.chunks] for n, a in zip(sdpminf.Result.names, arrays)}
    meta = dict(_provenance(), format=_FORMAT, sweep=leading, complete=False,
                flows=None if flows is None else [[float(K), float(M)] for K, M in flows],
                shapes={n: list(a.shape) for n, a in zip(sdpminf.Result.names, arrays)},
                chunks=chunks, compressor=None if compressor is None else compressor.get_config(),
                problem=_fingerprint(result, result.arrays()))

    scheduler = dask.base.get_scheduler()
    client = _client_of(scheduler)
    if client is not None and _in_memory(store):
        # Each worker would write into its own copy, and the store would stay empty.
        raise ValueError(f"{where}: an in-memory store cannot be written by distributed "
                         "workers; pass a path, or compute with a local scheduler "
                         "(dask.config.set(scheduler='threads'))")
    run = uuid.uuid4().hex
    how = _Writing(checksums, run)
    meta["runs"] = [run]
    done = set()
    existing = None if _is_empty(store, where) else _recorded_attrs(store)
    if existing is None and not _is_empty(store, where):
        raise FileExistsError(f"{where}: exists and is not a store sdpminf wrote; not replaced "
                              "(overwrite=True replaces only such a store)")
    if existing is not None:
        differ = [k for k in _SAME if existing.get(k) != meta[k]]
        if resume and not differ:
            if existing.get("complete") is True:
                return None if compute else dask.delayed(None)
            group = zarr.open_group(store, mode="r+")
            targets = [group[n] for n in sdpminf.Result.names]
            # From now on the tasks of an earlier run, if any still run, stop.
            attrs = group.attrs.asdict()
            attrs["sdpminf"]["runs"] = list(existing.get("runs", [])) + [run]
            group.attrs.put(attrs)
            done = set().union(*(_recorded(store, n) for n in sdpminf.Result.names))
        elif overwrite:
            _clear(store)
            existing = None
        elif resume:
            raise ValueError(f"{where}: holds a store of another problem ({', '.join(differ)} "
                             "differ); not resumed (overwrite=True replaces it)")
        else:
            raise FileExistsError(f"{where}: exists; pass overwrite=True to replace it or "
                                  "resume=True to continue it")
    if existing is None:
        group = zarr.group(store=store)
        # First the attributes that make it a store of this package, then the
        # arrays, then the chunks; "complete" last of all.
        group.attrs.put({"flows": meta["flows"], "sweep": leading,
                         "shape_a": list(arrays[0].shape[1:] if leading else arrays[0].shape),
                         "shape_b": list(arrays[4].shape[1:] if leading else arrays[4].shape),
                         "sdpminf": meta})
        targets = [group.create_dataset(name, shape=a.shape, dtype=np.float64,
                                        chunks=tuple(chunks[name]), compressor=compressor,
                                        fill_value=np.nan)
                   for name, a in zip(sdpminf.Result.names, arrays)]
    plan = _plan_of(result)
    if plan is not None and fuse is not False and plan.flows and (
            fuse or plan.blocks >= _worker_count(scheduler, client)):
        stored = _fused(plan, targets, done, client, how)
    else:
        stored = _store(arrays, targets, done, how)
    if not compute:
        return stored
    try:
        _compute([stored], client, progress)
    except BaseException:
        _stopped.add(run)  # tasks of this process still running write no more
        raise
    return None


def _compute(collections, client, progress):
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


def _in_memory(store):
    import zarr

    return (isinstance(store, zarr.storage.MemoryStore)
            or (isinstance(store, zarr.storage.KVStore) and type(store._mutable_mapping) is dict))


def _client_of(scheduler):
    client = getattr(scheduler, "__self__", None)
    try:
        from distributed import Client
    except ImportError:
        return None
    return client if isinstance(client, Client) else None


def _worker_count(scheduler, client):
    if client is not None:
        return max(1, len(client.scheduler_info()["workers"]))
    if scheduler is dask.local.get_sync:
        return 1
    from dask.system import CPU_COUNT

    return dask.config.get("num_workers", None) or CPU_COUNT


class _Inline:
    """The graph of one input block, computed inside the task that reads it,
    so the block is read where it is used and is never moved between workers."""

    def __init__(self, dsk, key):
        self.dsk, self.key = dsk, key

    def get(self):
        import dask.core

        return dask.core.get(self.dsk, self.key)


def _inputs_of(d, index, blocks):
    """Block k of dask array `d` for every k: inlined graphs when no task of
    one block's graph is shared by another's, else the keys themselves."""
    from dask.core import istask
    from dask.optimization import cull

    graph = dict(d.__dask_graph__())
    subs, owner = [], {}
    for k in range(blocks):
        key = (d.name,) + index(k)
        sub, _ = cull(graph, [key])
        for t, v in sub.items():
            if istask(v):
                if owner.setdefault(t, k) != k:
                    return [(d.name,) + index(k) for k in range(blocks)], True
        subs.append(_Inline(sub, key))
    return subs, False


def _fused_graph(plan, client, task):
    """One task per chunk of receiving points: task(k, inputs) makes chunk k's
    task (or None) from its inputs (point grids, the panels' key, steady
    blocks). Returns the graph, the tasks' layer and their keys."""
    name = f"sdpminf-fused-{uuid.uuid4().hex}"
    deps, args = list(plan.panel_deps), {}
    for n, (d, index) in plan.inputs.items():
        args[n], keyed = _inputs_of(d, index, plan.blocks)
        if keyed:
            deps.append(d)
    layer = {}
    for k in range(plan.blocks):
        t = task(k, (*(args[n][k] if n in args else None for n in _POINTS), plan.panels_key,
                     *(args[n][k] if n in args else None for n in _STEADY)))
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


def _fused(plan, targets, done, client, how):
    """to_zarr's tasks: each computes every flow of its chunk in turn into one
    buffer and writes that flow's six chunks before the next."""
    lead = plan.leading

    def task(k, inputs):
        chunk_a, chunk_b = plan.index_a(k), plan.index_b(k)
        todo = []
        for f, (K, M) in enumerate(plan.flows):
            keys = [t._chunk_key(((f,) if lead else ()) + (chunk_a if o < 4 else chunk_b))
                    for o, t in enumerate(targets)]
            write = [o for o, key in enumerate(keys) if key not in done]
            if write:
                todo.append((f, K, M, write))
        if not todo:
            return None
        return (_fused_block, todo, lead, chunk_a, chunk_b, *inputs, plan.na, plan.nb,
                plan.block_a(k), plan.block_b(k), targets, how)

    graph, name, keys = _fused_graph(plan, client, task)
    return _finished(graph, name, keys, targets, how)


def _fused_arrays(plan, client):
    """compute's arrays: each task computes every flow of its chunk straight into
    the block it returns, so chunks span the whole flow axis."""
    flows = [(K, M) for K, M in plan.flows]

    def task(k, inputs):
        return (_fused_values, flows, plan.leading, *inputs, plan.na, plan.nb,
                plan.block_a(k), plan.block_b(k))

    graph, name, keys = _fused_graph(plan, client, task)
    lead = ((len(flows),),) if plan.leading else ()
    arrays = []
    for o, out in enumerate(sdpminf.Result.names):
        chunks, index = (plan.chunks_a, plan.index_a) if o < 4 else (plan.chunks_b, plan.index_b)
        layer_name = f"{name}-{out}"
        layer = {(layer_name,) + ((0,) if plan.leading else ()) + index(k):
                 (operator.getitem, (name, k), o) for k in range(plan.blocks)}
        g = HighLevelGraph({**graph.layers, layer_name: MaterializedLayer(layer)},
                           {**graph.dependencies, layer_name: {name}})
        arrays.append(da.Array(g, layer_name, lead + chunks, dtype=np.float64))
    return arrays


def _fused_values(flows, lead, xc, yc, zc, panels, src, dbl, dd, na, nb, shape_a, shape_b):
    xc, yc, zc, src, dbl, dd = (a.get() if isinstance(a, _Inline) else a
                                for a in (xc, yc, zc, src, dbl, dd))
    n = xc.size

    def rows(a, width):
        return None if a is None else _aligned(a).reshape(n, width)

    args = ([_aligned(a).reshape(1, n) for a in (xc, yc, zc)] + list(_panels(*panels))
            + [rows(src, na), rows(dbl, na), rows(dd, nb)])
    layout = _validation.layout(*args)
    shapes = [tuple(layout.shape_a)] * 4 + [tuple(layout.shape_b)] * 2
    blocks = [np.empty((len(flows),) + s) for s in shapes]
    for f, (K, M) in enumerate(flows):
        out = sdpminf.Result(*(b[f] for b in blocks))
        sdpminf.unsteady_subsonic(*args, K, M, out=out, threads=1)
    block = [shape_a] * 4 + [shape_b] * 2
    return tuple(b.reshape(((len(flows),) if lead else ()) + s) for b, s in zip(blocks, block))


def compute(result, *, progress=False, fuse=None):
    """Computes a Result of dask arrays into a `sdpminf.Result` of numpy arrays.

    For a sweep or call built by this module, with at least as many chunks of
    receiving points as workers (or fuse=True), one task per chunk computes
    every flow of it straight into the block it returns, reading its inputs
    itself; otherwise (or with fuse=False) dask computes the arrays as they
    are. The bits are the same either way. progress: show a progress bar.
    The whole result must fit in this process's memory (`to_zarr` needs no
    more than chunks).
    """
    for name, value in (("progress", progress),):
        if not isinstance(value, (bool, np.bool_)):
            raise TypeError(f"{name}: expected True or False, got {type(value).__name__}")
    if fuse is not None and not isinstance(fuse, (bool, np.bool_)):
        raise TypeError(f"fuse: expected None, True or False, got {type(fuse).__name__}")
    scheduler = dask.base.get_scheduler()
    client = _client_of(scheduler)
    plan = _plan_of(result)
    arrays = result.arrays()
    if plan is not None and fuse is not False and plan.flows and (
            fuse or plan.blocks >= _worker_count(scheduler, client)):
        arrays = _fused_arrays(plan, client)
    values = _compute(arrays, client, progress)
    out = sdpminf.Result(*(np.asarray(v) for v in values))
    return _tag(out, getattr(result, "flows", None), bool(getattr(result, "sweep", False)))


def _fused_block(todo, lead, chunk_a, chunk_b, xc, yc, zc, panels, src, dbl, dd, na, nb,
                 shape_a, shape_b, targets, how):
    xc, yc, zc, src, dbl, dd = (a.get() if isinstance(a, _Inline) else a
                                for a in (xc, yc, zc, src, dbl, dd))
    n = xc.size

    def rows(a, width):
        return None if a is None else _aligned(a).reshape(n, width)

    grid = [_aligned(a).reshape(1, n) for a in (xc, yc, zc)]
    steady = rows(src, na), rows(dbl, na), rows(dd, nb)
    panels = _panels(*panels)
    out = None
    for f, K, M, write in todo:
        out = sdpminf.unsteady_subsonic(*grid, *panels, *steady, K, M, out=out, threads=1)
        arrays = out.arrays()
        for o in write:
            _write_chunk(targets[o], ((f,) if lead else ()) + (chunk_a if o < 4 else chunk_b),
                         arrays[o].reshape(shape_a if o < 4 else shape_b), how)
    return None


def _finished(graph, name, keys, targets, how):
    """A Delayed that writes the completion marker once every key is done."""
    done = name + "-complete"
    layer = {done: (_mark_complete, targets[0].store, how.run, *keys)}
    graph = HighLevelGraph({**graph.layers, done: layer},
                           {**graph.dependencies, done: {name} if keys else set()})
    return Delayed(done, graph, layer=done)


def _mark_complete(store, run, *_):
    _check_current(store, run)
    attrs = json.loads(bytes(store[".zattrs"]))
    attrs["sdpminf"]["complete"] = True
    store[".zattrs"] = json.dumps(attrs, indent=4, sort_keys=True).encode()
    return None


def _regular(a):
    """`a` with chunks a zarr array can take: equal along each axis but the last."""
    if all(len(set(c[:-1])) <= 1 and c[-1] <= c[0] for c in a.chunks):
        return a
    return a.rechunk(tuple(max(c) for c in a.chunks))


def _store_blocks(targets, indexes, how, *blocks):
    for target, index, block in zip(targets, indexes, blocks):
        _write_chunk(target, index, block, how)


def _store_call(targets, index, write, how, outputs):
    for o in write:
        _write_chunk(targets[o], index, outputs[o], how)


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


def _store(arrays, targets, done, how):
    """Stores each array in its target, but the chunks in `done`. Where the
    arrays have the same blocks, one task writes block i of every array, and
    where those blocks are the six outputs of one routine call it takes them
    straight from the call: the outputs are written where they were computed,
    and freed together. (A store of each array on its own lets Dask order many
    calls ahead of the writes of the other five arrays, holding their outputs
    meanwhile, and move outputs between workers.)"""
    name = f"sdpminf-store-{uuid.uuid4().hex}"
    layer, needs = {}, {a.name for a in arrays}
    if len({a.numblocks for a in arrays}) == 1:
        for index in itertools.product(*(range(n) for n in arrays[0].numblocks)):
            write = [o for o, t in enumerate(targets) if t._chunk_key(index) not in done]
            if not write:
                continue
            call = _call_of(arrays, index)
            if call is not None:
                layer[(name,) + index] = (_store_call, targets, index, write, how, call)
                needs.add(call[0])
            else:
                layer[(name,) + index] = (_store_blocks, [targets[o] for o in write],
                                          [index] * len(write), how,
                                          *((arrays[o].name,) + index for o in write))
    else:
        for o, (a, t) in enumerate(zip(arrays, targets)):
            for index in itertools.product(*(range(n) for n in a.numblocks)):
                if t._chunk_key(index) not in done:
                    layer[(name, o) + index] = (_store_blocks, [t], [index], how,
                                                (a.name,) + index)
    graph = HighLevelGraph.merge(*(a.__dask_graph__() for a in arrays))
    graph = HighLevelGraph({**graph.layers, name: layer}, {**graph.dependencies, name: needs})
    return _finished(graph, name, list(layer), targets, how)


def open_zarr(path, *, verify=None, allow_incomplete=False):
    """Reads a group written by `Result.to_zarr` back as a `sdpminf.Result` of
    dask arrays (chunked as stored), with `flows` and `sweep` as written.

    Checks that the group has the package's attributes, that every array's
    shape and chunks are those recorded, that every chunk has been written
    (and, uncompressed, has its size) and that the store is complete.
    verify: also read every chunk and compare it with the checksum recorded
    when it was written; None (the default) does so for stores of up to
    VERIFY_BYTES of arrays. Any fault is a ValueError naming the array and
    the chunk. allow_incomplete: return an incomplete store (one whose
    writing was interrupted) instead of raising; chunks not written read as
    NaN, and the result's `missing_flows` lists the flows (indices into
    `flows`) not wholly written, `missing_chunks` the chunk indices of each
    array. The result's `stored` holds the attributes the store records.
    """
    import zarr

    store, where = _resolve(path, "open_zarr")
    if isinstance(store, zarr.storage.DirectoryStore) and not os.path.exists(where):
        raise FileNotFoundError(f"{where}: no such zarr group")
    if ".zarray" in store:
        raise ValueError(f"{where}: not a stored result; it is a single zarr array")
    if ".zgroup" not in store:
        raise ValueError(f"{where}: not a stored result; it is not a zarr group")
    meta = _recorded_attrs(store)
    if meta is None:
        raise ValueError(f"{where}: not a stored result; the attributes sdpminf records are "
                         "missing from .zattrs")
    lacking = [k for k in ("flows", "sweep", "shapes", "chunks", "complete") if k not in meta]
    if lacking:
        raise ValueError(f"{where}: the attributes {', '.join(lacking)} are missing")
    group = zarr.open_group(store, mode="r")
    names = sdpminf.Result.names
    missing = [n for n in names if n not in group]
    if missing:
        raise ValueError(f"{where}: not a stored result; it has no {', '.join(missing)}")
    arrays = [group[n] for n in names]
    size = 0
    for n, a in zip(names, arrays):
        for what, got, want in (("shape", list(a.shape), meta["shapes"].get(n)),
                                ("chunks", list(a.chunks), meta["chunks"].get(n))):
            if got != want:
                raise ValueError(f"{where}: array {n}: {what} {tuple(got)} in its metadata, "
                                 f"{tuple(want or ())} recorded")
        if a.dtype != np.float64:
            raise ValueError(f"{where}: array {n}: dtype {a.dtype}, float64 recorded")
        size += a.nbytes
    if verify is None:
        verify = size <= VERIFY_BYTES
    complete = meta["complete"] is True
    if not complete and not allow_incomplete:
        raise ValueError(f"{where}: incomplete: its writing did not finish (pass "
                         "allow_incomplete=True to read what is there, or continue it with "
                         "to_zarr(..., resume=True))")
    absent, check = {}, []
    for n, a in zip(names, arrays):
        present = {f"{n}/{c}" for c in _listing(store, n) if not c.startswith(".")}
        recorded = _recorded(store, n)
        absent[n] = []
        for key, index in _chunk_keys(n, a.shape, a.chunks):
            if key in recorded and key in present:
                check.append((n, key, a))
            elif complete:
                why = "is missing" if key not in present else "has no recorded checksum"
                raise ValueError(f"{where}: array {n}: chunk {key.split('/')[1]} {why}")
            else:
                absent[n].append(index)
    _check_chunks(store, where, check, verify, set(meta.get("runs", ())))
    result = _Result(*(da.from_zarr(a) for a in arrays))
    _tag(result, meta["flows"], bool(meta["sweep"]))
    result.stored = meta
    result.missing_chunks = {n: v for n, v in absent.items() if v}
    if meta["sweep"]:
        result.missing_flows = sorted({i[0] for v in absent.values() for i in v})
    else:
        result.missing_flows = [0] if result.missing_chunks else []
    return result


def _check_chunks(store, where, chunks, verify, runs):
    """Compares each chunk's bytes (verify) or size (uncompressed) with its record."""
    from concurrent.futures import ThreadPoolExecutor

    def one(item):
        n, key, a = item
        record = json.loads(bytes(store[_SUMS + key]))
        fault = None
        if record.get("run") not in runs:
            fault = ("was written by a run this store does not list (a task of an "
                     "interrupted to_zarr writing into a store replaced since)")
        elif verify:
            data = store[key]
            if len(data) != record["bytes"]:
                fault = f"has {len(data)} bytes, {record['bytes']} written"
            elif (record["sha256"] is not None
                  and hashlib.sha256(data).hexdigest() != record["sha256"]):
                fault = "does not match the checksum recorded when it was written"
        elif a.compressor is None and hasattr(store, "getsize"):
            got = store.getsize(key)
            if got != record["bytes"]:
                fault = f"has {got} bytes, {record['bytes']} written"
        return None if fault is None else f"{where}: array {n}: chunk {key.split('/')[1]} {fault}"

    with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        for fault in pool.map(one, chunks):
            if fault is not None:
                raise ValueError(fault)
