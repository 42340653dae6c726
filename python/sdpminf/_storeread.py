"""Reading a store back: what open_zarr checks before anything is read from
it (every metadata file against the manifest, the package's attributes, each
array's shape, chunks and layout against those recorded, every chunk's
record, and each chunk's bytes (verify) or size against it), and what an
incomplete store lacks. Every fault found is a StoreError, naming the array,
chunk or file; the lazy result is _storegraph's."""

import itertools
import os

import numpy as np

from . import _daskzarr, _slots
from ._folder import Keys
from ._pathsafety import json_of, own_attrs, resolve
from ._schema import (FORMAT, HASHES, KNOWN_HASHES, MANIFEST, SUMS, StoreError, check_attrs,
                      digest_of)

#: open_zarr verifies every chunk's checksum by default up to this many bytes of arrays.
VERIFY_BYTES = 2 * 10**9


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


def listing(store, path):
    import zarr

    try:
        return set(zarr.storage.listdir(store, path))
    except (FileNotFoundError, KeyError, NotADirectoryError):
        return set()


def read(path, verify, allow_incomplete):
    """open_zarr of `path`, checked: its zarr arrays (in slot order), the
    package's attributes and, by array, the indices of the chunks it lacks."""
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
    return arrays, meta, absent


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
