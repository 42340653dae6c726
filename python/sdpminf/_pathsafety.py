"""What the package may do at a store's path: the path resolved as the OS
resolves it, whether a folder holds this package's store (whole or
part-written) or anything else, and the files and folders the package
created there, all that overwrite removes. A folder holding anything else
is never written and nothing in it is ever removed."""

import collections.abc
import json
import os

from . import _slots
from ._schema import (COORDS, FORMAT, LOCK, MANIFEST, OWN, PARTIAL, READABLE, SUMS, StoreError,
                      valid_ints)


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
                raise not_ours(where)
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


def foreign(place):
    """Whether `place` holds anything but a store of this package or a writer's lock."""
    return not is_ours(place) and (any(n != OWN for n in place.names(""))
                                   or any(n != "lock" for n in place.names(OWN)))


def not_ours(where):
    return FileExistsError(f"{where}: exists and is not a store sdpminf wrote; not replaced "
                           "(overwrite=True replaces only such a store)")
