"""Zarr stores of results: what a store records, and how it is made, written and resumed.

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
  A chunk with a record was written whole, and open_zarr finds a chunk
  missing, truncated, altered, moved or written by a run the store no longer
  lists (_storeread).
- `lock`: the lock a writer holds for its whole run (fcntl.flock), with the
  holder's host and pid.

Every fault found in a store is a StoreError, naming the array, chunk or file.
The client checks and changes a directory store through _folder, by one
directory descriptor, and only where _pathsafety allows; the tasks that
write the chunks are _storegraph's.
"""

import hashlib
import json
import os
import uuid

import numpy as np

from . import _daskzarr, _dims, _result, _slots
from ._provenance import provenance, running_target
from ._schema import (FORMAT, HASH, HASHES, LOCK, MANIFEST, MUST_MATCH_ON_RESUME, OWN, PARTIAL,
                      SUMS, StoreError, digest_of)
from ._folder import DIR_FD, Folder, Held, Keys, Lock, fcntl
from ._pathsafety import (foreign, grid_of, is_ours, json_of, not_ours, own_attrs, own_manifest,
                          remove_created)
from ._storeread import check_manifest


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


def prepare(result, arrays, store, where, options, client):
    """Makes `store` ready for to_zarr of `result` (its arrays as dask arrays
    zarr can store, `arrays`) with `options`: a new group (or a replaced
    one, overwrite), or an incomplete one continued (resume). Returns zarr's
    arrays to write them in, the chunk keys already written and the run's
    WriteRun; None for a complete store resumed, where there is nothing to
    do. Raises for a store that may not be written. A directory store stays
    locked for the run until `release`."""
    import zarr

    flows = options.flows
    if flows is None:
        flows = getattr(result, "flows", None)
    compressor = options.compressor
    leading = bool(getattr(result, "has_flow_axis", False))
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
    return targets, done, write_run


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


def mark_complete(store, run, *_):
    check_current(store, run)
    place = Keys(store)
    attrs = json_of(place.read(".zattrs"))
    attrs["sdpminf"]["complete"] = True
    put_attrs(place, attrs)
    return None
