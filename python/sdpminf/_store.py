"""Zarr stores of results: what a store records, and how it is written, checked and resumed.

A store is a zarr group. Its attributes record the package and library, the
target that ran, the flows, shapes and chunking, the problem's fingerprint,
the runs that may write into it and, written last, that it is complete. Each
output array carries xarray's dimension names (sdpminf._dims); a sweep's
flows are the coordinates K and M along `flow`.

Under .sdpminf/:
- `manifest`: the digest of every metadata file (the group's and each
  array's .zattrs and .zarray), the files and folders the package created,
  and each array's chunk grid. open_zarr refuses a metadata file that
  differs; overwrite removes only what it lists.
- `sums/<array>/<chunk>`: a chunk's record, written after the chunk: the
  array and chunk it belongs to, its size, its digest (xxh3-128, or SHA-256
  in stores of format 1; none with checksums off) and the run that wrote it.
  A chunk with a record was written whole, and `read` finds a chunk missing,
  truncated, altered, moved or written by a run the store no longer lists.
- `lock`: the lock a writer holds for its whole run (fcntl.flock), with the
  holder's host and pid.

Every fault found in a store is a StoreError, naming the array, chunk or file.
The client checks and changes a directory store through _folder, by one
directory descriptor.
"""

import collections.abc
import hashlib
import itertools
import json
import os
import uuid

import dask.array as da
import numpy as np
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph

from . import _daskzarr, _dims, _graph, _result, _slots
from ._provenance import provenance, running_target
from ._schema import (COORDS, FORMAT, HASH, HASHES, KNOWN_HASHES, LOCK, MANIFEST,
                      MUST_MATCH_ON_RESUME, OWN, PARTIAL, READABLE, SUMS, StoreError, check_attrs,
                      valid_ints)
from ._folder import DIR_FD, Folder, Held, Keys, Lock, fcntl

#: open_zarr verifies every chunk's checksum by default up to this many bytes of arrays.
VERIFY_BYTES = 2 * 10**9



def digest_of(data):
    return hashlib.sha256(bytes(data)).hexdigest()


class WriteRun:
    """How the tasks of one to_zarr write: with checksums or not, and the run's
    id, which the store lists while the run may write into it."""

    __slots__ = ("checksums", "run")

    def __init__(self, checksums, run):
        self.checksums, self.run = checksums, run


stopped = set()  # the runs of this process whose to_zarr was interrupted


def check_current(store, run):
    """Raises if run may no longer write: its to_zarr was interrupted in this
    process, or the store was replaced or continued by another to_zarr since
    (tasks still running after an interrupt must not write into it)."""
    if run in stopped:
        raise RuntimeError(f"to_zarr run {run} was interrupted; its tasks stop")
    try:
        runs = json.loads(bytes(store[".zattrs"]))["sdpminf"]["runs"]
    except (KeyError, ValueError, TypeError):
        runs = ()
    if not isinstance(runs, list) or run not in runs:
        raise RuntimeError(f"to_zarr run {run}: the store was replaced or continued by "
                           "another to_zarr; this run stops")


def write_chunk(target, index, block, write_run):
    """Writes `block` as chunk `index` of the zarr array `target`, then its
    record (the array and chunk, the size and digest of the bytes stored,
    and the run): a chunk with a record was written whole (a directory store
    writes a file under a temporary name, then renames it). The digest is
    taken here, while the block the routine just wrote is in cache."""
    if block.size == 0:
        return
    check_current(target.store, write_run.run)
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
    key = _daskzarr.chunk_key(target, index)
    name, chunk = key.rsplit("/", 1)
    target.store[key] = data
    target.store[SUMS + key] = json.dumps({
        "array": name, "chunk": chunk, "bytes": len(data), "run": write_run.run,
        "hash": HASH if write_run.checksums else None,
        "digest": HASHES[HASH](data) if write_run.checksums else None,
        "target": running_target()}).encode()


def before_delete(where):
    """Called by to_zarr between its check of a store and the deletion of
    its entries by overwrite (the tests make a race happen here)."""


held = {}  # run -> its Lock, from prepare until to_zarr's release


def release(run):
    lock = held.pop(run, None)
    if lock is not None:
        lock.release()


def resolve(path, what):
    """The store at `path` and how messages name it: a path as the OS resolves it."""
    import zarr

    if path is None:
        raise TypeError(f"{what}: expected a path or a zarr store for path, got None")
    if isinstance(path, zarr.storage.DirectoryStore) and type(path) is zarr.storage.DirectoryStore:
        path = path.path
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


def json_of(raw):
    """The JSON value of `raw` bytes, or None where they are none."""
    if raw is None:
        return None
    try:
        return json.loads(bytes(raw))
    except (ValueError, UnicodeDecodeError):
        return None


def own_attrs(place):
    """The package's attributes of the group at `place` (a format it reads), or None."""
    attrs = json_of(place.read(".zattrs"))
    meta = attrs.get("sdpminf") if isinstance(attrs, dict) else None
    if isinstance(meta, dict) and meta.get("format") in READABLE:
        return meta
    return None


def own_manifest(place):
    manifest = json_of(place.read(MANIFEST))
    if isinstance(manifest, dict) and manifest.get("format") == FORMAT:
        return manifest
    return None


def is_ours(place):
    """Whether `place` holds a store of this package (whole or part-written)."""
    return own_attrs(place) is not None or own_manifest(place) is not None


def chunk_names(names, grid):
    """The names among `names` that are chunk files of an array of chunk grid
    `grid` (or such a file being written), as zarr names them."""
    out = []
    for name in names:
        base = PARTIAL.sub("", name)
        parts = base.split(".")
        if (len(parts) == max(1, len(grid)) and all(p.isdigit() for p in parts)
                and all(int(p) < max(1, n) for p, n in zip(parts, grid or (1,)))):
            out.append(name)
    return out


def grid_of(shape, chunks):
    return [-(-s // c) if c else 0 for s, c in zip(shape, chunks)]


def created_entries(place, meta, manifest):
    """The files and the folders (deepest first) the package created in the
    store, as its manifest lists them, or for a store of format 1 as its
    metadata says."""
    created = manifest.get("created") if manifest is not None else None
    if (isinstance(created, dict) and isinstance(manifest.get("grids"), dict)
            and all(isinstance(created.get(k), list) for k in ("files", "folders"))
            and all(isinstance(k, str) for k in created["files"] + created["folders"])
            and all(valid_ints(g) for g in manifest["grids"].values())):
        files, folders = list(created["files"]), list(created["folders"])
        grids = manifest["grids"]
    else:  # format 1, or a damaged manifest: what the metadata name
        if not (isinstance(meta, dict) and isinstance(meta.get("shapes"), dict)
                and isinstance(meta.get("chunks"), dict)):
            return None
        grids = {}
        for n in _slots.OUTPUT_NAMES + COORDS:
            array = json_of(place.read(f"{n}/.zarray"))
            if isinstance(array, dict) and valid_ints(array.get("shape")) \
                    and valid_ints(array.get("chunks")):
                grids[n] = grid_of(array["shape"], array["chunks"])
            elif valid_ints(meta["shapes"].get(n)) and valid_ints(meta["chunks"].get(n)):
                grids[n] = grid_of(meta["shapes"][n], meta["chunks"][n])
        files = [".zgroup", ".zattrs", ".zmetadata", MANIFEST, LOCK] + [
            f"{n}/{m}" for n in grids for m in (".zarray", ".zattrs")]
        folders = list(grids) + [SUMS + n for n in grids] + [SUMS.rstrip("/"), OWN]
    for n, grid in grids.items():
        for folder in (n, SUMS + n):
            files += [f"{folder}/{c}" for c in chunk_names(place.names(folder), grid)]
    for folder in ("",) + tuple(folders):
        files += [f"{folder}/{m}".lstrip("/") for m in place.names(folder)
                  if m.endswith(".partial") and PARTIAL.search(m)
                  and f"{folder}/{PARTIAL.sub('', m)}".lstrip("/") in files]
    return files, sorted(folders, key=lambda f: -f.count("/"))


def remove_created(place, where, meta, manifest):
    """overwrite: removes what the package created in the store, and nothing else."""
    entries = created_entries(place, meta, manifest)
    if entries is None:
        raise StoreError(f"{where}: which files this package wrote there cannot be told (its "
                         "attributes are damaged); not replaced: remove it yourself")
    files, folders = entries
    for key in files:
        if key != LOCK:  # held by this writer
            place.remove_file(key)
    for key in folders:
        place.remove_folder(key)


def new_files(attrs, arrays, chunks, compressor, flows, leading):
    """The metadata files of a new store (and its coordinates' chunks), by key.
    `flows` as given: flows made from Mach numbers and reduced frequencies
    carry their (M, k) pairs as `mach_k`."""
    import zarr

    memory = zarr.storage.MemoryStore()
    group = zarr.group(store=memory)
    group.attrs.put(attrs)
    columns = {}
    if flows is not None and (len(flows) == arrays[0].shape[0] if leading else len(flows) == 1):
        columns = {"K": [f[0] for f in flows], "M": [f[1] for f in flows]}
        mach_k = getattr(flows, "mach_k", None)
        if mach_k is not None and len(mach_k) == len(flows):
            columns["k"] = [mk[1] for mk in mach_k]
    for name, column in columns.items():
        values = np.array(column, np.float64)
        z = group.create_dataset(name, shape=values.shape if leading else (),
                                 chunks=values.shape if leading and len(values) else None,
                                 dtype=np.float64, compressor=None, fill_value=np.nan)
        z.attrs["_ARRAY_DIMENSIONS"] = [_dims.FLOW] if leading else []
        if name == "k":
            z.attrs["long_name"] = "reduced frequency omega*b/U, b the semi-chord"
            semichord = getattr(flows, "semichord", None)
            if semichord is not None:
                z.attrs["semichord"] = float(semichord)
        z[...] = values if leading else values[0]
    coords = list(columns)
    for name, a in zip(_slots.OUTPUT_NAMES, arrays):
        z = group.create_dataset(name, shape=a.shape, dtype=np.float64,
                                 chunks=tuple(chunks[name]), compressor=compressor,
                                 fill_value=np.nan)
        z.attrs.put({"_ARRAY_DIMENSIONS": list(_dims.of(name, a.ndim, leading)),
                     **({"coordinates": " ".join(coords)} if coords else {})})
    zarr.consolidate_metadata(memory)  # .zmetadata: what xarray.open_zarr reads first
    return {k: bytes(memory[k]) for k in memory.keys()}


def put_attrs(place, attrs):
    """Replaces the group's .zattrs (and their copy in .zmetadata), the
    manifest allowing the old and the new while they change places, then
    only the new."""
    files = {".zattrs": json.dumps(attrs, indent=4, sort_keys=True).encode()}
    consolidated = json_of(place.read(".zmetadata"))
    if isinstance(consolidated, dict) and isinstance(consolidated.get("metadata"), dict):
        consolidated["metadata"][".zattrs"] = attrs
        files[".zmetadata"] = json.dumps(consolidated, indent=4, sort_keys=True).encode()
    manifest = own_manifest(place)
    if manifest is None:
        for key, data in files.items():
            place.write(key, data)
        return
    new = {key: digest_of(data) for key, data in files.items()}
    for key in files:
        manifest["files"][key] = list(manifest["files"].get(key, [])) + [new[key]]
    place.write(MANIFEST, json.dumps(manifest, sort_keys=True).encode())
    for key, data in files.items():
        place.write(key, data)
    for key in files:
        manifest["files"][key] = [new[key]]
    place.write(MANIFEST, json.dumps(manifest, sort_keys=True).encode())


def create(place, files, grids, lock_held):
    """Writes a new store's files at `place`: its manifest first (what it will
    hold), then the group's attributes, then the rest."""
    names = sorted(files, key=lambda k: (k != ".zattrs", k))
    folders = sorted({k.rsplit("/", 1)[0] for k in files if "/" in k}
                     | {OWN, SUMS.rstrip("/")} | {SUMS + n for n in grids})
    manifest = {"format": FORMAT,
                "files": {k: [digest_of(files[k])] for k in names},
                "created": {"files": names + [MANIFEST] + [LOCK] * lock_held,
                            "folders": folders},
                "grids": grids}
    place.write(MANIFEST, json.dumps(manifest, sort_keys=True).encode())
    for k in names:
        place.write(k, files[k])


def check_manifest(read, where, manifest):
    """Refuses a metadata file that is not as the package wrote it (`read`
    gives a file's bytes, or None)."""
    files = manifest.get("files") if isinstance(manifest, dict) else None
    if not (isinstance(files, dict) and manifest.get("format") == FORMAT
            and isinstance(manifest.get("grids"), dict)
            and all(isinstance(v, list) for v in files.values())):
        raise StoreError(f"{where}: {MANIFEST} is missing or damaged")
    for key, allowed in files.items():
        data = read(key)
        if data is None:
            raise StoreError(f"{where}: {key} is missing")
        if digest_of(data) not in allowed:
            raise StoreError(f"{where}: {key} is not as this package wrote it (its digest "
                             f"differs from the one {MANIFEST} records)")
    for name in _slots.OUTPUT_NAMES:
        for key in (f"{name}/.zarray", f"{name}/.zattrs"):
            if key not in files:
                raise StoreError(f"{where}: {MANIFEST} does not list {key}")


def fingerprint(result, arrays):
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

    plan = _result.plan_of(result)
    if plan is not None:
        for name, a in plan.args.items():
            add(name, a)
        h.update(repr(plan.flows).encode())
    else:
        for name, a in zip(_slots.OUTPUT_NAMES, arrays):
            add(name, a)
    return h.hexdigest()


def foreign(place):
    """Whether `place` holds anything but a store of this package or a writer's lock."""
    return not is_ours(place) and (any(n != OWN for n in place.names(""))
                                   or any(n != "lock" for n in place.names(OWN)))


def not_ours(where):
    return FileExistsError(f"{where}: exists and is not a store sdpminf wrote; not replaced "
                           "(overwrite=True replaces only such a store)")


def prepare(result, store, where, options, client):
    """Makes `store` ready for to_zarr of `result` with `options`: a new group
    (or a replaced one, overwrite), or an incomplete one continued (resume).
    Returns the arrays to write, zarr's arrays to write them in, the chunk
    keys already written and the run's WriteRun; None for a complete store
    resumed, where there is nothing to do. Raises for a store that may not
    be written. A directory store stays locked for the run until `release`."""
    import zarr

    flows = options.flows
    if flows is None:
        flows = getattr(result, "flows", None)
    compressor = options.compressor
    leading = bool(getattr(result, "has_flow_axis", False))
    arrays = [zarr_chunked(a) if isinstance(a, da.Array) else da.from_array(a, chunks="auto")
              for a in result.arrays()]
    chunks = {n: [max(1, c[0]) for c in a.chunks] for n, a in zip(_slots.OUTPUT_NAMES, arrays)}
    run = uuid.uuid4().hex
    meta = dict(provenance(), format=FORMAT, sweep=leading, complete=False,
                flows=None if flows is None else [[float(K), float(M)] for K, M in flows],
                shapes={n: list(a.shape) for n, a in zip(_slots.OUTPUT_NAMES, arrays)},
                chunks=chunks, compressor=None if compressor is None else compressor.get_config(),
                problem=fingerprint(result, result.arrays()), runs=[run])
    meta["run_targets"] = {run: meta["target"]}

    if client is not None and in_memory(store):
        # Each worker would write into its own copy, and the store would stay empty.
        raise ValueError(f"{where}: an in-memory store cannot be written by distributed "
                         "workers; pass a path, or compute with a local scheduler "
                         "(dask.config.set(scheduler='threads'))")
    write_run = WriteRun(options.checksums, run)
    directory = type(store) is zarr.storage.DirectoryStore  # as resolve made it, of a path
    if directory:
        os.makedirs(where, exist_ok=True)
    place = Folder(where) if directory and DIR_FD else Keys(store)
    lock = None
    try:
        if foreign(place):
            raise not_ours(where)
        if isinstance(place, Folder) and fcntl is not None:
            try:
                lock = Lock(place, OWN, LOCK.rsplit("/", 1)[1])
            except Held as other:
                raise StoreError(f"{where}: being written by another to_zarr ({other.holder}); "
                                 "not written (wait for it to finish, or stop it)") from None
        # Under the lock: what is there now is what this run finds.
        done = continued(place, where, meta, options, write_run, directory and not DIR_FD)
        if done is None:
            release_lock(lock)
            return None
        if done is False:  # a new store
            done = set()
            grids = {n: grid_of(a.shape, chunks[n]) for n, a in zip(_slots.OUTPUT_NAMES, arrays)}
            # The stored fields shape_a and shape_b: the outputs' shapes of
            # each panel set, source-and-doublet then doublet-only (names of
            # store format 2, kept as they are).
            source_doublet, doublet_only = (
                arrays[_slots.outputs_of(s)[0]].shape[1 if leading else 0:]
                for s in _slots.PANEL_SETS)
            attrs = {"flows": meta["flows"], "sweep": leading,
                     "shape_a": list(source_doublet), "shape_b": list(doublet_only),
                     "sdpminf": meta}
            create(place, new_files(attrs, arrays, chunks, compressor, flows, leading), grids,
                   lock is not None)
        if not place.still_at_path():
            raise StoreError(f"{where}: the path names another folder than the one to_zarr "
                             "checked (it was moved or replaced meanwhile); not written")
        group = zarr.open_group(store, mode="r+")
        targets = [group[n] for n in _slots.OUTPUT_NAMES]
    except BaseException:
        release_lock(lock)
        raise
    finally:
        place.close()
    if lock is not None:
        held[run] = lock
    return arrays, targets, done, write_run


def release_lock(lock):
    if lock is not None:
        lock.release()


def continued(place, where, meta, options, write_run, racy):
    """What to_zarr does with the store at `place`: False for a new store
    (after removing, overwrite, what the package wrote there), the chunk keys
    written already for a store resumed, None for a complete store resumed.
    `racy`: a directory this platform cannot change through a descriptor."""
    if foreign(place):
        raise not_ours(where)
    if not is_ours(place):  # empty, but for a writer's lock
        return False
    existing = own_attrs(place)
    manifest = own_manifest(place)
    if options.resume:
        try:
            return resumed(place, where, existing, manifest, meta, write_run)
        except StoreError:
            if not options.overwrite:
                raise
    elif not options.overwrite:
        raise FileExistsError(f"{where}: exists; pass overwrite=True to replace it or "
                              "resume=True to continue it")
    if racy:
        raise StoreError(f"{where}: not replaced: this platform cannot remove files through a "
                         "directory descriptor (dir_fd), so a path changed meanwhile could "
                         "redirect the removal; remove the store yourself")
    before_delete(where)
    remove_created(place, where, existing, manifest)
    return False


def resumed(place, where, existing, manifest, meta, write_run):
    """resume: the chunk keys already written, or None for a complete store.
    Raises StoreError for a store that is damaged, or of another library or
    problem."""
    if existing is None:
        raise StoreError(f"{where}: its attributes (.zattrs) are missing or damaged; not "
                         "resumed (overwrite=True starts over)")
    if existing.get("format") != FORMAT:
        raise StoreError(f"{where}: a store of format {existing.get('format')} (an earlier "
                         f"sdpminf); not resumed: open_zarr reads it, and writing that "
                         f"result with to_zarr to a new path converts it to format {FORMAT} "
                         "(or overwrite=True starts over)")
    check_manifest(place.read, where, manifest)
    differ = [k for k in MUST_MATCH_ON_RESUME if existing.get(k) != meta[k]]
    if differ:
        said = "; ".join(f"{k}: {existing.get(k)!r} stored, {meta[k]!r} now"
                         for k in differ if k not in ("problem", "flows", "shapes"))
        release = ""
        if {"library_version", "reference_digest"} & set(differ):
            release = (f"; its chunks hold the output bits of sdpminf "
                       f"{existing.get('library_version')} (reference digest "
                       f"{existing.get('reference_digest')}), this library gives those of "
                       f"{meta['library_version']} ({meta['reference_digest']})")
        raise StoreError(f"{where}: holds a store of another library or problem "
                         f"({', '.join(differ)} differ{'; ' + said if said else ''}{release}); "
                         "not resumed (overwrite=True replaces it)")
    if existing.get("complete") is True:
        return None
    attrs = json_of(place.read(".zattrs"))
    runs = attrs["sdpminf"].get("runs")
    if not isinstance(runs, list):
        raise StoreError(f"{where}: .zattrs: its runs are damaged; not resumed "
                         "(overwrite=True starts over)")
    # From now on the tasks of an earlier run, if any still run, stop.
    attrs["sdpminf"]["runs"] = runs + [write_run.run]
    targets = attrs["sdpminf"].get("run_targets")
    attrs["sdpminf"]["run_targets"] = dict(targets if isinstance(targets, dict) else {},
                                           **{write_run.run: meta["target"]})
    put_attrs(place, attrs)
    return set().union(*({f"{n}/{c}" for c in place.names(SUMS + n) if not PARTIAL.search(c)}
                         for n in _slots.OUTPUT_NAMES))


def in_memory(store):
    import zarr

    return (isinstance(store, zarr.storage.MemoryStore)
            or (isinstance(store, zarr.storage.KVStore) and _daskzarr.over_plain_dict(store)))


def finished(graph, name, keys, targets, write_run):
    """A Delayed that writes the completion marker once every key is done."""
    done = name + "-complete"
    layer = {done: (mark_complete, targets[0].store, write_run.run, *keys)}
    graph = HighLevelGraph({**graph.layers, done: layer},
                           {**graph.dependencies, done: {name} if keys else set()})
    return Delayed(done, graph, layer=done)


def mark_complete(store, run, *_):
    check_current(store, run)
    place = Keys(store)
    attrs = json_of(place.read(".zattrs"))
    attrs["sdpminf"]["complete"] = True
    put_attrs(place, attrs)
    return None


def zarr_chunked(a):
    """`a` with chunks a zarr array can take: equal along each axis but the last."""
    if all(len(set(c[:-1])) <= 1 and c[-1] <= c[0] for c in a.chunks):
        return a
    return a.rechunk(tuple(max(c) for c in a.chunks))


def store_blocks(targets, indexes, write_run, *blocks):
    for target, index, block in zip(targets, indexes, blocks):
        write_chunk(target, index, block, write_run)


def store_call(targets, index, write, write_run, outputs, *_):
    for o in write:
        write_chunk(targets[o], index, outputs[o], write_run)


def routine_call_of(arrays, index):
    """The keys of the routine call whose six outputs are block `index` of the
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
    where those blocks are the six outputs of one routine call it takes them
    straight from the call: the outputs are written where they were computed,
    and freed together. (A store of each array on its own lets Dask order many
    calls ahead of the writes of the other five arrays, holding their outputs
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


def listing(store, path):
    import zarr

    try:
        return set(zarr.storage.listdir(store, path))
    except (FileNotFoundError, KeyError, NotADirectoryError):
        return set()


def read(path, verify, allow_incomplete):
    """open_zarr of `path`: the checked store as a LazyResult."""
    import zarr

    store, where = resolve(path, "open_zarr")
    if isinstance(store, zarr.storage.DirectoryStore) and not os.path.exists(where):
        raise FileNotFoundError(f"{where}: no such zarr group")
    if ".zarray" in store:
        raise StoreError(f"{where}: not a stored result; it is a single zarr array")
    if ".zgroup" not in store:
        raise StoreError(f"{where}: not a stored result; it is not a zarr group")
    place = Keys(store)
    meta = own_attrs(place)
    if meta is None:
        raise StoreError(f"{where}: not a stored result; the attributes sdpminf records are "
                         "missing from .zattrs")
    if meta["format"] == FORMAT or MANIFEST in store:  # (format 1 has none)
        check_manifest(place.read, where, json_of(place.read(MANIFEST)))
    check_attrs(where, meta)
    names = _slots.OUTPUT_NAMES
    try:
        group = zarr.open_group(store, mode="r")
        missing = [n for n in names if n not in group]
        if missing:
            raise StoreError(f"{where}: not a stored result; it has no {', '.join(missing)}")
        arrays = [group[n] for n in names]
    except (ValueError, KeyError, TypeError, AttributeError) as e:
        if isinstance(e, StoreError):
            raise
        raise StoreError(f"{where}: the zarr metadata are damaged: {e}") from None
    size = 0
    want_compressor = meta.get("compressor")
    for n, a in zip(names, arrays):
        for what, got, want in (("shape", list(a.shape), meta["shapes"].get(n)),
                                ("chunks", list(a.chunks), meta["chunks"].get(n))):
            if got != want:
                raise StoreError(f"{where}: array {n}: {what} {tuple(got)} in its metadata, "
                                 f"{tuple(want or ())} recorded")
        compressor = None if a.compressor is None else a.compressor.get_config()
        for what, got, want in (("dtype", a.dtype, np.float64), ("order", a.order, "C"),
                                ("filters", a.filters, None),
                                ("compressor", compressor, want_compressor)):
            if got != want:
                raise StoreError(f"{where}: array {n}: {what} {got} in {n}/.zarray, {want} "
                                 "recorded")
        size += a.nbytes
    if verify is None:
        verify = size <= VERIFY_BYTES
    complete = meta["complete"]
    if not complete and not allow_incomplete:
        raise StoreError(f"{where}: incomplete: its writing did not finish (pass "
                         "allow_incomplete=True to read what is there, or continue it with "
                         "to_zarr(..., resume=True))")
    absent, check = {}, []
    for n, a in zip(names, arrays):
        present = {f"{n}/{c}" for c in listing(store, n) if not c.startswith(".")}
        recorded = {f"{n}/{c}" for c in listing(store, SUMS + n)}
        absent[n] = []
        for index in itertools.product(*map(range, a.cdata_shape)):
            key = _daskzarr.chunk_key(a, index)  # as write_chunk names it
            if key in recorded and key in present:
                check.append((n, key, a))
            elif complete:
                why = "is missing" if key not in present else "has no recorded checksum"
                raise StoreError(f"{where}: array {n}: chunk {key.split('/')[1]} {why}")
            else:
                absent[n].append(index)
    check_chunks(store, where, check, verify, set(meta.get("runs", ())), meta["format"])
    result = _result.with_flows(_result.LazyResult(*(da.from_zarr(a) for a in arrays)),
                                meta["flows"], meta["sweep"])
    result.stored = meta
    result.missing_chunks = {n: v for n, v in absent.items() if v}
    if meta["sweep"]:
        result.missing_flows = sorted({i[0] for v in absent.values() for i in v})
    else:
        result.missing_flows = [0] if result.missing_chunks else []
    return result


def record_fault(record, n, chunk, fmt):
    """What is wrong with a chunk's record as such, or None."""
    if not isinstance(record, dict):
        return "has a damaged record"
    size = record.get("bytes")
    if type(size) is not int or size < 0:
        return f"has a damaged record (bytes {size!r:.40})"
    if fmt == 1:
        digest, algorithm = record.get("sha256"), "sha256"
    else:
        if (record.get("array"), record.get("chunk")) != (n, chunk):
            return (f"has the record of array {record.get('array')!r:.40}, chunk "
                    f"{record.get('chunk')!r:.40} (a chunk moved with its record)")
        digest, algorithm = record.get("digest"), record.get("hash")
        if digest is not None and algorithm not in KNOWN_HASHES:
            return f"is hashed with {algorithm!r:.40}, which this package does not know"
    if not (digest is None or isinstance(digest, str)):
        return "has a damaged record (its digest)"
    return None


def check_chunks(store, where, chunks, verify, runs, fmt):
    """Compares each chunk's bytes (verify) or size (uncompressed) with its record."""
    from concurrent.futures import ThreadPoolExecutor

    def one(item):
        n, key, a = item
        chunk = key.split("/")[1]
        record = json_of(store.get(SUMS + key))
        fault = record_fault(record, n, chunk, fmt)
        if fault is None and record.get("run") not in runs:
            fault = ("was written by a run this store does not list (a task of an "
                     "interrupted to_zarr writing into a store replaced since)")
        elif fault is None and verify:
            data = store[key]
            digest = record.get("sha256" if fmt == 1 else "digest")
            algorithm = "sha256" if fmt == 1 else record.get("hash")
            if len(data) != record["bytes"]:
                fault = f"has {len(data)} bytes, {record['bytes']} written"
            elif digest is not None and algorithm not in HASHES:
                fault = (f"cannot be verified: it is hashed with {algorithm}, and this Python "
                         "lacks the module (Debian package python3-xxhash)")
            elif digest is not None and HASHES[algorithm](data) != digest:
                fault = "does not match the checksum recorded when it was written"
        elif fault is None and a.compressor is None and hasattr(store, "getsize"):
            got = store.getsize(key)
            if got != record["bytes"]:
                fault = f"has {got} bytes, {record['bytes']} written"
        return None if fault is None else f"{where}: array {n}: chunk {chunk} {fault}"

    with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        for fault in pool.map(one, chunks):
            if fault is not None:
                raise StoreError(fault)
