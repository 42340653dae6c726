"""What a store of results is: its format number, where the package's own
files live in it, the digests its manifest and chunk records may use, and the
package's attributes of the store with the check of each."""

import hashlib
import re
from typing import Any, Callable, NamedTuple, Optional

from . import _slots
from ._provenance import SAME_LIBRARY

try:
    import xxhash
except ImportError:  # stores are then hashed, and read, with SHA-256
    xxhash = None

FORMAT = 2
READABLE = (1, 2)  # format 1: no manifest, chunk records of SHA-256 without names
OWN = ".sdpminf"
SUMS = OWN + "/sums/"  # + a chunk's key: the record of the chunk as written
MANIFEST = OWN + "/manifest"
LOCK = OWN + "/lock"
COORDS = ("K", "M", "k")  # a sweep's flows along its flow axis, k where they came from (M, k)

HASHES = {"sha256": lambda data: hashlib.sha256(data).hexdigest()}
if xxhash is not None:
    HASHES["xxh3_128"] = xxhash.xxh3_128_hexdigest
HASH = "xxh3_128" if xxhash is not None else "sha256"
KNOWN_HASHES = ("xxh3_128", "sha256")
PARTIAL = re.compile(r"\.[0-9a-f]{32}\.partial$")  # a directory store's file being written


def digest_of(data):
    """The digest the manifest records of a metadata file."""
    return hashlib.sha256(bytes(data)).hexdigest()


class StoreError(ValueError):
    """A store that may not be read, written or resumed as asked: damaged,
    of another library or problem, or being written by another client. The
    message names the store and the array, chunk or file."""


def valid_ints(v, least=0):
    return (isinstance(v, list)
            and all(type(i) is int and i >= least for i in v))


def number(v):
    return type(v) in (int, float)


def _flows_valid(flows, meta):
    return flows is None or (isinstance(flows, list) and all(
        isinstance(f, list) and len(f) == 2 and all(map(number, f)) for f in flows))


def _per_output_valid(least):
    """The check of a dict of each output's whole numbers of at least `least`,
    one a dimension (and one for the flows of a sweep)."""
    def valid(value, meta):
        return isinstance(value, dict) and all(
            valid_ints(value.get(n), least)
            and len(value[n]) in ((3, 5) if meta["sweep"] is True else (2, 4))
            for n in _slots.OUTPUT_NAMES)
    return valid


def _is_bool(value, meta):
    return type(value) is bool


def _is_list(value, meta):
    return isinstance(value, list)


class Field(NamedTuple):
    """A field of the package's attributes of a store, beside those of
    provenance(): whether a store must have it, the check of its value when
    read (given all the attributes), and whether a store is resumed only
    with the same value."""
    required: bool
    valid: Optional[Callable[[Any, dict], bool]]
    same_on_resume: bool


# The package's attributes of a store, in the order they are checked.
FIELDS = {
    "format": Field(False, None, True),  # FORMAT, READABLE
    "flows": Field(True, _flows_valid, True),
    "sweep": Field(True, _is_bool, True),
    "complete": Field(True, _is_bool, False),  # written last
    "runs": Field(False, _is_list, False),  # the runs that may write into it
    "shapes": Field(True, _per_output_valid(0), True),
    "chunks": Field(True, _per_output_valid(1), True),
    "compressor": Field(False, None, True),
    "problem": Field(False, None, True),  # fingerprint()
    "run_targets": Field(False, None, False),  # the target each run ran
}
# What a store records about the library and the problem; a resumed store must agree on each.
MUST_MATCH_ON_RESUME = ("format",) + SAME_LIBRARY + tuple(
    k for k, f in FIELDS.items() if f.same_on_resume and k != "format")


def check_attrs(where, meta):
    """Refuses the package's attributes where one is missing or of the wrong type."""
    lacking = [k for k, f in FIELDS.items() if f.required and k not in meta]
    if lacking:
        raise StoreError(f"{where}: the attributes {', '.join(lacking)} are missing")
    for name, field in FIELDS.items():
        if field.valid is not None and name in meta and not field.valid(meta[name], meta):
            raise StoreError(f"{where}: .zattrs: the attribute {name} is damaged "
                             f"({meta.get(name)!r:.80})")
