"""Stores of sdpminf.dask: round trips, what a store records, where to_zarr may write,
damaged and incomplete stores, resume after the client is killed, and the tasks of an
interrupted to_zarr."""

import hashlib
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import warnings

from dask_cases import (  # first: skips this module where Dask is missing
    CASES, FLOWS, HERE, NAMES, ROOT, assert_same_bits, stored_bits_equal_numpy, worker_env)
import dask
import numpy as np
import pytest
import zarr

import sdpminf
import sdpminf.dask as sdask
from sdpminf import _provenance, _slots, _store, _system

# A Dask cluster of worker processes: tens of seconds.
pytestmark = pytest.mark.slow


@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")
def test_zarr_round_trip(client, tmp_path):
    case = CASES["pieces of one row"]
    r = sdask.sweep(**case, flows=FLOWS, chunk_points=7)
    r.to_zarr(tmp_path / "sweep.zarr")
    back = sdask.open_zarr(tmp_path / "sweep.zarr")
    assert back.flows == FLOWS and back.has_flow_axis
    attrs = zarr.open_group(str(tmp_path / "sweep.zarr"), mode="r").attrs
    assert attrs["shape_a"] == [2, 30, 4, 5] and attrs["shape_b"] == [2, 30, 2, 3]
    got = client.compute(back.arrays(), sync=True)
    for f, (K, M) in enumerate(FLOWS):
        assert_same_bits([a[f] for a in got], sdpminf.unsteady_subsonic(**case, K=K, M=M).arrays())

    # A numpy result, stored whole; the path is not overwritten unless asked.
    one = sdpminf.unsteady_subsonic(**CASES["flat matrices"], K=0.7, M=0.2)
    one.to_zarr(tmp_path / "one.zarr")
    with pytest.raises(FileExistsError, match="overwrite=True"):
        one.to_zarr(tmp_path / "one.zarr")
    back = sdask.open_zarr(tmp_path / "one.zarr")
    assert back.flows is None and not back.has_flow_axis
    assert_same_bits(dask.compute(*back.arrays(), scheduler="threads"), one.arrays())
    with pytest.raises(ValueError, match="in-memory store cannot be written by distributed"):
        r.to_zarr({})  # the workers would each write into a copy
    with pytest.raises(ValueError, match="not a stored result"):
        sdask.open_zarr(tmp_path / "sweep.zarr" / "src_re")
    with pytest.raises(FileNotFoundError):
        sdask.open_zarr(tmp_path / "nothing.zarr")


def test_to_zarr_writes_each_call_before_running_many_more(tmp_path):
    """In Dask's static order, outputs of few routine calls are alive at once: each call's
    outputs are written by one task right after it, not after many other calls."""
    from dask.order import order

    r = sdask.sweep(**CASES["rows"], flows=FLOWS * 2, chunk_points=8)  # 36 calls
    graph = dict(r.to_zarr(tmp_path / "s.zarr", compute=False).__dask_graph__())
    alive = most = 0
    for key in sorted(graph, key=order(graph).get):
        name = key[0] if isinstance(key, tuple) else key
        if name.startswith("sdpminf-unsteady-"):
            alive += 1
            most = max(most, alive)
        elif name.startswith("sdpminf-store-") and isinstance(key, tuple):
            alive -= 1
    assert alive == 0 and most <= 3, most


def test_a_store_records_what_wrote_it(tmp_path):
    r = sdask.sweep(**CASES["rows"], flows=FLOWS, chunk_points=16)
    r.to_zarr(tmp_path / "s.zarr")
    meta = sdask.open_zarr(tmp_path / "s.zarr").stored
    with open(os.path.join(ROOT, "tests", "reference_digest.txt")) as f:
        assert meta["reference_digest"] == f.read().strip()
    assert meta["package_version"] == meta["library_version"] == sdpminf.__version__
    built = _provenance.build_targets(sdpminf.load()._name) or []  # the list beside the library
    assert not built or meta["target"].split()[0] in [name for name, _ in built]
    assert meta["selftest"] in ("ok", None)  # None: no sdpminf-selftest built
    assert meta["flows"] == [list(f) for f in FLOWS] and meta["sweep"] is True
    panels = _slots.by_panel_set([5, 7], [3, 4])  # the case's panel grids
    assert meta["shapes"] == {n: [3, 6, 8] + p for n, p in zip(sdpminf.Result.names, panels)}
    assert meta["chunks"] == {n: [1, 2, 8] + p for n, p in zip(sdpminf.Result.names, panels)}
    sums = [os.path.join(d, f) for d, _, files in os.walk(tmp_path / "s.zarr" / ".sdpminf" /
                                                          "sums") for f in files]
    assert len(sums) == len(sdpminf.Result.names) * 3 * 3  # every chunk of every array
    record = json.loads(open(sums[0]).read())
    assert record["hash"] == "xxh3_128" and len(record["digest"]) == 32
    assert sums[0].endswith(os.path.join(record["array"], record["chunk"]))

    # Without checksums a chunk's record has its size alone: a truncated chunk
    # is still found, an altered byte is not.
    r.to_zarr(tmp_path / "sizes.zarr", checksums=False)
    chunk = tmp_path / "sizes.zarr" / "src_re" / "1.0.0.0.0"
    record = json.loads((tmp_path / "sizes.zarr" / ".sdpminf" / "sums" / "src_re" /
                         "1.0.0.0.0").read_text())
    assert record["digest"] is None and record["bytes"] == os.path.getsize(chunk)
    chunk.write_bytes(bytes(8) + chunk.read_bytes()[8:])
    sdask.open_zarr(tmp_path / "sizes.zarr", verify=True)
    chunk.write_bytes(chunk.read_bytes()[8:])
    with pytest.raises(ValueError, match=r"array src_re: chunk 1\.0\.0\.0\.0 has"):
        sdask.open_zarr(tmp_path / "sizes.zarr")

    # A numpy result carries no flow: recorded as None, or as given.
    one = sdpminf.unsteady_subsonic(**CASES["rows"], K=0.7, M=0.2)
    one.to_zarr(tmp_path / "one.zarr")
    one.to_zarr(tmp_path / "given.zarr", flows=[(0.7, 0.2)])
    assert sdask.open_zarr(tmp_path / "one.zarr").flows is None
    assert sdask.open_zarr(tmp_path / "given.zarr").flows == [(0.7, 0.2)]


def test_to_zarr_writes_only_where_it_may(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    canary = {work / "canary.txt": "keep", work / "dir" / "inner.txt": "keep too"}
    (work / "dir").mkdir()
    (work / "file").write_text("not a directory")
    for p, text in canary.items():
        p.write_text(text)
    r = sdask.sweep(**CASES["rows"], flows=FLOWS[:1], chunk_points=16)
    old = os.getcwd()
    os.chdir(work)
    try:
        for path, error, message in [
                ("", ValueError, "empty path"),
                (None, TypeError, "None"),
                (".", FileExistsError, f"{work}: exists and is not a store sdpminf wrote"),
                ("dir", FileExistsError, f"{work / 'dir'}: exists and is not a store"),
                ("file", FileExistsError, f"{work / 'file'}: exists and is not a store"),
                ("dir/../dir", FileExistsError, f"{work / 'dir'}: exists")]:
            for overwrite in (False, True):
                with pytest.raises(error, match=re.escape(message)):
                    r.to_zarr(path, overwrite=overwrite)
    finally:
        os.chdir(old)
    assert {p: p.read_text() for p in canary} == canary
    assert sorted(os.listdir(work)) == ["canary.txt", "dir", "file"]

    # `..` after a symbolic link is where the OS says: the parent of the link's target.
    (tmp_path / "deep" / "target").mkdir(parents=True)
    os.symlink(tmp_path / "deep" / "target", work / "link")
    r.to_zarr(work / "link" / ".." / "out.zarr")
    assert os.path.isdir(tmp_path / "deep" / "out.zarr") and not os.path.exists(work / "out.zarr")
    sdask.open_zarr(work / "link" / ".." / "out.zarr")
    sdask.open_zarr(tmp_path / "missing" / ".." / "deep" / "out.zarr")

    # overwrite replaces a store of the package, and only its own entries.
    (tmp_path / "deep" / "out.zarr" / "notes.txt").write_text("mine")
    other = sdask.sweep(**CASES["rows"], flows=FLOWS[1:2], chunk_points=16)
    with pytest.raises(FileExistsError, match="overwrite=True"):
        other.to_zarr(tmp_path / "deep" / "out.zarr")
    other.to_zarr(tmp_path / "deep" / "out.zarr", overwrite=True)
    stored_bits_equal_numpy(tmp_path / "deep" / "out.zarr", CASES["rows"], FLOWS[1:2])
    assert (tmp_path / "deep" / "out.zarr" / "notes.txt").read_text() == "mine"

    # Stores and mappings instead of paths.
    with dask.config.set(scheduler="threads"):
        for store in ({}, zarr.storage.MemoryStore(),
                      zarr.storage.DirectoryStore(str(tmp_path / "object.zarr"))):
            r.to_zarr(store)
            stored_bits_equal_numpy(store, CASES["rows"], FLOWS[:1])
            other.to_zarr(store, overwrite=True)
            stored_bits_equal_numpy(store, CASES["rows"], FLOWS[1:2])
        with pytest.raises(FileExistsError, match="not a store sdpminf wrote"):
            r.to_zarr({"x": b"1"}, overwrite=True)


def damage(path):
    """Ways to damage a complete store, with what open_zarr must say."""
    def rewrite(key, edit):
        p = path / key
        p.write_bytes(edit(p.read_bytes()))

    def attrs(edit):
        p = path / ".zattrs"
        a = json.loads(p.read_text())
        edit(a)
        p.write_text(json.dumps(a))

    def shape(key):
        a = json.loads((path / key).read_text())
        a["shape"][1] += 1
        (path / key).write_text(json.dumps(a))

    flip = lambda b: b[:100] + bytes([b[100] ^ 1]) + b[101:]  # noqa: E731
    return {
        "chunk deleted": (lambda: os.remove(path / "dbl_im" / "1.1.0.0.0"),
                          r"array dbl_im: chunk 1\.1\.0\.0\.0 is missing"),
        "chunk truncated": (lambda: rewrite("src_re/2.0.0.0.0", lambda b: b[:-8]),
                            r"array src_re: chunk 2\.0\.0\.0\.0 has \d+ bytes, \d+ written"),
        "chunk altered": (lambda: rewrite("dd_re/0.2.0.0.0", flip),
                          r"array dd_re: chunk 0\.2\.0\.0\.0 does not match the checksum"),
        "checksum deleted": (lambda: os.remove(path / ".sdpminf" / "sums" / "src_im" / "0.0.0.0.0"),
                             r"array src_im: chunk 0\.0\.0\.0\.0 has no recorded checksum"),
        "shape changed": (lambda: shape("dd_im/.zarray"),
                          r"dd_im/\.zarray is not as this package wrote it"),
        "attributes deleted": (lambda: os.remove(path / ".zattrs"),
                               "attributes sdpminf records are missing"),
        "marker removed": (lambda: attrs(lambda a: a["sdpminf"].update(complete=False)),
                           r"\.zattrs is not as this package wrote it"),
        "an attribute removed": (lambda: attrs(lambda a: a["sdpminf"].pop("chunks")),
                                 r"\.zattrs is not as this package wrote it"),
    }


@pytest.mark.parametrize("kind", list(damage(None)))
def test_open_zarr_refuses_a_damaged_store(kind, tmp_path):
    path = tmp_path / "s.zarr"
    sdask.sweep(**CASES["rows"], flows=FLOWS, chunk_points=16).to_zarr(path)
    stored_bits_equal_numpy(path, CASES["rows"], FLOWS)
    spoil, message = damage(path)[kind]
    spoil()
    with pytest.raises(_store.StoreError, match=message):
        sdask.open_zarr(path)
    if kind == "chunk altered":  # only a read of every byte finds it
        sdask.open_zarr(path, verify=False)
    else:
        with pytest.raises(ValueError, match=message):
            sdask.open_zarr(path, verify=False)


def test_an_empty_sweep_is_stored_like_any_other(tmp_path):
    r = sdask.sweep(**CASES["rows"], flows=[])
    assert len(list(sdpminf.sweep(**CASES["rows"], flows=[]))) == 0
    assert [a.shape for a in r.arrays()] == _slots.by_panel_set((0, 6, 8, 5, 7), (0, 6, 8, 3, 4))
    assert all(a.size == 0 for a in dask.compute(*r.arrays(), scheduler="threads"))
    r.to_zarr(tmp_path / "s.zarr")
    back = sdask.open_zarr(tmp_path / "s.zarr")
    assert back.flows == [] and back.src_re.shape == (0, 6, 8, 5, 7)


@pytest.mark.parametrize("fuse", [True, False])
def test_a_compressed_store_is_checked_like_any_other(fuse, tmp_path):
    numcodecs = pytest.importorskip("numcodecs")
    path = tmp_path / "s.zarr"
    with dask.config.set(scheduler="threads"):
        sdask.sweep(**CASES["rows"], flows=FLOWS, chunk_points=16).to_zarr(
            path, compressor=numcodecs.Zlib(level=1), fuse=fuse)
    back = stored_bits_equal_numpy(path, CASES["rows"], FLOWS, verify=True)
    assert back.stored["compressor"] == {"id": "zlib", "level": 1}
    chunk = path / "dbl_im" / "1.0.0.0.0"
    chunk.write_bytes(chunk.read_bytes()[:-1] + b"\0")  # same size, one byte changed
    with pytest.raises(ValueError, match=r"array dbl_im: chunk 1\.0\.0\.0\.0 does not match"):
        sdask.open_zarr(path, verify=True)



KILLED_CLIENT = """
import sys, time
sys.path[:0] = [{tests!r}]
import dask
import sdpminf.dask as sdask
from sdpminf import _store
from dask_cases import CASES, FLOWS

write = _store.write_chunk
def slowly(*args):  # time to be killed half-way
    write(*args)
    time.sleep(0.01)
_store.write_chunk = slowly
with dask.config.set(scheduler="synchronous"):
    sdask.sweep(**CASES["rows"], flows=FLOWS, chunk_points=16).to_zarr({path!r}, fuse={fuse})
print("finished")
"""


@pytest.mark.parametrize("fuse", [True, False])
def test_resume_after_the_client_is_killed(fuse, tmp_path):
    path = tmp_path / "s.zarr"
    _provenance.provenance()  # found before the child starts: the second writer below is quick
    child = subprocess.Popen([sys.executable, "-c", KILLED_CLIENT.format(
        tests=HERE, path=str(path), fuse=fuse)], env=worker_env(), stdout=subprocess.PIPE)
    sums = path / ".sdpminf" / "sums"
    # (not a record being written when the child was killed: a .partial file)
    recorded = lambda: [os.path.join(d, f) for d, _, files in os.walk(sums)  # noqa: E731
                        for f in files if not f.endswith(".partial")]
    deadline = time.monotonic() + 60
    while len(recorded()) < 20 and time.monotonic() < deadline:  # of 54
        time.sleep(0.002)
    # A second writer, while the first runs, is refused at once, naming the holder.
    r = sdask.sweep(**CASES["rows"], flows=FLOWS, chunk_points=16)
    for options in ({"overwrite": True}, {"resume": True}):
        with pytest.raises(_store.StoreError, match=re.escape(
                f"{path}: being written by another to_zarr (host {socket.gethostname()} "
                f"pid {child.pid})")):
            r.to_zarr(path, **options)
    child.kill()  # the kernel releases its lock
    assert child.wait() == -signal.SIGKILL and b"finished" not in child.stdout.read()
    child.stdout.close()
    before = {p: os.stat(p[:0] + str(path) + p[len(str(sums)):]).st_mtime_ns for p in recorded()}
    assert 20 <= len(before) < 54

    with pytest.raises(ValueError, match="incomplete"):
        sdask.open_zarr(path)
    part = sdask.open_zarr(path, allow_incomplete=True)
    assert part.missing_flows and part.missing_flows[-1] == 2
    f, i, j, _, _ = part.missing_chunks["dd_im"][-1]  # a chunk not written reads as NaN
    assert np.isnan(np.asarray(part.dd_im.blocks[f, i, j])).all()
    another = sdask.sweep(**CASES["rows"], flows=FLOWS[:2], chunk_points=16)
    with pytest.raises(_store.StoreError, match="another library or problem.*flows"):
        another.to_zarr(path, resume=True)

    with dask.config.set(scheduler="threads"):
        r.to_zarr(path, resume=True, fuse=fuse)
    # The chunks written before were not written again.
    assert {p: os.stat(p[:0] + str(path) + p[len(str(sums)):]).st_mtime_ns
            for p in before} == before
    stored_bits_equal_numpy(path, CASES["rows"], FLOWS, verify=True)
    r.to_zarr(path, resume=True)  # complete: nothing to do


def test_tasks_of_an_interrupted_to_zarr_write_no_more(tmp_path, monkeypatch):
    """Ctrl-C reaches to_zarr while the threaded scheduler's fused tasks run: the tasks
    still running must not write into the store that replaces it (another problem, with
    overwrite=True), nor leave wrong chunks with valid checksums there."""
    path = tmp_path / "s.zarr"
    write, writes = _store.write_chunk, []

    def slowly(*args):
        if threading.current_thread() is not threading.main_thread():
            writes.append(None)
            if len(writes) == 8:  # Ctrl-C, from a task: while to_zarr waits
                os.kill(os.getpid(), signal.SIGINT)
            time.sleep(0.02)
        write(*args)

    monkeypatch.setattr(_store, "write_chunk", slowly)
    r = sdask.sweep(**CASES["rows"], flows=FLOWS, chunk_points=8)  # 6 tasks of 18 chunks
    with dask.config.set(scheduler="threads", num_workers=3):
        with pytest.raises(KeyboardInterrupt):
            r.to_zarr(path, fuse=True)
    other = sdask.sweep(**CASES["rows"], flows=FLOWS[::-1], chunk_points=8)
    with dask.config.set(scheduler="synchronous"):  # in this thread, at full speed
        other.to_zarr(path, overwrite=True, fuse=True)
    time.sleep(0.5)  # what the interrupted tasks would write, they would have by now
    stored_bits_equal_numpy(path, CASES["rows"], FLOWS[::-1], verify=True)

    # A chunk written by a run the store does not list is found.
    monkeypatch.setattr(_store, "check_current", lambda store, run: None)
    target = zarr.open_group(str(path), mode="r+")["dd_re"]
    _store.write_chunk(target, (0, 0, 0, 0, 0), np.zeros(target.chunks), _store.WriteRun(True, "x"))
    with pytest.raises(ValueError, match=r"array dd_re: chunk 0\.0\.0\.0\.0 was written by a run "
                                         "this store does not list"):
        sdask.open_zarr(path)



def rerecord(path):
    """Records the metadata files' digests anew in the manifest, as a hand that edits a
    store and its manifest together would: what the checks of the values must catch."""
    p = path / ".sdpminf" / "manifest"
    m = json.loads(p.read_text())
    for key in m["files"]:
        m["files"][key] = [_store.digest_of((path / key).read_bytes())]
    p.write_text(json.dumps(m))


def edit_json(path, key, edit, rerecorded=False):
    def do():
        p = path / key
        value = json.loads(p.read_text())
        edit(value)
        p.write_text(json.dumps(value))
        if rerecorded:
            rerecord(path)
    return do


def swap(path, a, b):
    """Swaps two chunk files and their records."""
    def do():
        for base in (path, path / ".sdpminf" / "sums"):
            x, y = (base / a).read_bytes(), (base / b).read_bytes()
            (base / a).write_bytes(y)
            (base / b).write_bytes(x)
    return do


def metadata_edits(path):
    """Edits of a complete store's metadata by hand, and what open_zarr says of each: every
    byte that shapes what is read back is checked, and a value of the wrong type is
    damage, not a crash."""
    zarray = lambda n, edit, rerecorded=False: edit_json(  # noqa: E731
        path, f"{n}/.zarray", edit, rerecorded)
    meta = lambda edit, rerecorded=False: edit_json(  # noqa: E731
        path, ".zattrs", lambda a: edit(a["sdpminf"]), rerecorded)
    both = lambda a: (a["sdpminf"]["shapes"]["src_re"].__setitem__(0, 2),  # noqa: E731
                      a.update(flows=a["flows"][:2]))
    not_written = r"{} is not as this package wrote it"
    return {
        "order F": (zarray("src_re", lambda a: a.update(order="F")),
                    not_written.format(r"src_re/\.zarray")),
        "a delta filter": (zarray("dbl_re", lambda a: a.update(
            filters=[{"id": "delta", "dtype": "<f8"}])), not_written.format(r"dbl_re/\.zarray")),
        "a compressor": (zarray("dd_re", lambda a: a.update(compressor={"id": "zlib", "level": 1})),
                         not_written.format(r"dd_re/\.zarray")),
        "flows edited": (meta(lambda m: m["flows"][1].__setitem__(0, 9.0)),
                         not_written.format(r"\.zattrs")),
        "a flow deleted": (meta(lambda m: m["flows"].pop()), not_written.format(r"\.zattrs")),
        "flows null": (meta(lambda m: m.update(flows=None)), not_written.format(r"\.zattrs")),
        "sweep flipped": (meta(lambda m: m.update(sweep=False)), not_written.format(r"\.zattrs")),
        "shapes and a shape": (lambda: (edit_json(path, ".zattrs", both)(),
                                        zarray("src_re", lambda a: a["shape"].__setitem__(0, 2))()),
                               not_written.format(r"\.zattrs")),
        "dimension names": (edit_json(path, "src_im/.zattrs",
                                      lambda a: a["_ARRAY_DIMENSIONS"].reverse()),
                            not_written.format(r"src_im/\.zattrs")),
        "manifest deleted": (lambda: os.remove(path / ".sdpminf" / "manifest"),
                             r"\.sdpminf/manifest is missing or damaged"),
        "manifest not JSON": (lambda: (path / ".sdpminf" / "manifest").write_text("{"),
                              r"\.sdpminf/manifest is missing or damaged"),
        "format 1 said": (meta(lambda m: m.update(format=1)), not_written.format(r"\.zattrs")),
        # the manifest edited too: the values' own checks
        "order F, manifest too": (zarray("src_re", lambda a: a.update(order="F"), True),
                                  r"array src_re: order F in src_re/\.zarray, C recorded"),
        "a filter, manifest too": (zarray("dbl_im", lambda a: a.update(
            filters=[{"id": "delta", "dtype": "<f8"}]), True), r"array dbl_im: filters"),
        "a compressor, manifest too": (zarray("dd_im", lambda a: a.update(
            compressor={"id": "zlib", "level": 1}), True), r"array dd_im: compressor"),
        "shapes a list": (meta(lambda m: m.update(shapes=[1, 2]), True),
                          "the attribute shapes is damaged"),
        "chunks null": (meta(lambda m: m.update(chunks=None), True),
                        "the attribute chunks is damaged"),
        "a shape null": (meta(lambda m: m["shapes"].update(dd_re=None), True),
                         "the attribute shapes is damaged"),
        "sweep a string": (meta(lambda m: m.update(sweep="yes"), True),
                           "the attribute sweep is damaged"),
        "sweep flipped, manifest too": (meta(lambda m: m.update(sweep=False), True),
                                        "the attribute shapes is damaged"),
        "complete a number": (meta(lambda m: m.update(complete=1), True),
                              "the attribute complete is damaged"),
        # the chunks' records
        "a record a list": (lambda: (path / ".sdpminf/sums/src_re/0.0.0.0.0").write_text("[]"),
                            r"array src_re: chunk 0\.0\.0\.0\.0 has a damaged record"),
        "a record not JSON": (lambda: (path / ".sdpminf/sums/src_re/0.0.0.0.0").write_text("{"),
                              r"array src_re: chunk 0\.0\.0\.0\.0 has a damaged record"),
        "bytes a string": (edit_json(path, ".sdpminf/sums/dd_im/1.1.0.0.0",
                                     lambda r: r.update(bytes=str(r["bytes"]))),
                           r"array dd_im: chunk 1\.1\.0\.0\.0 has a damaged record \(bytes '"),
        "a digest a number": (edit_json(path, ".sdpminf/sums/dd_im/1.1.0.0.0",
                                        lambda r: r.update(digest=5)),
                              r"chunk 1\.1\.0\.0\.0 has a damaged record \(its digest\)"),
        "an unknown hash": (edit_json(path, ".sdpminf/sums/dd_im/1.1.0.0.0",
                                      lambda r: r.update(hash="md4")),
                            r"chunk 1\.1\.0\.0\.0 is hashed with 'md4', which this package "
                            "does not know"),
        "chunks swapped with their records": (
            swap(path, "dbl_re/0.1.0.0.0", "dbl_re/2.0.0.0.0"),
            r"array dbl_re: chunk 0\.1\.0\.0\.0 has the record of array 'dbl_re', chunk "
            r"'2\.0\.0\.0\.0' \(a chunk moved with its record\)"),
        "chunks of two arrays swapped": (
            swap(path, "src_re/1.1.0.0.0", "src_im/1.1.0.0.0"),
            r"chunk 1\.1\.0\.0\.0 has the record of array 'src_i?[rem]+'"),
    }


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """A complete store, written once: each test damages a copy."""
    path = tmp_path_factory.mktemp("written") / "s.zarr"
    sdask.sweep(**CASES["rows"], flows=FLOWS, chunk_points=16).to_zarr(path)
    return path


@pytest.mark.parametrize("kind", list(metadata_edits(None)))
def test_open_zarr_refuses_edited_metadata(kind, written, tmp_path):
    import shutil

    path = tmp_path / "s.zarr"
    shutil.copytree(written, path)
    spoil, message = metadata_edits(path)[kind]
    spoil()
    for verify in (True, False):
        with pytest.raises(_store.StoreError, match=message):
            sdask.open_zarr(path, verify=verify)


USER_FILES = ["notes.txt", "src_re/README", "src_re/0.0.0.0", ".sdpminf/my.log",
              ".sdpminf/sums/keep.txt", ".sdpminf/sums/dd_im/keep.txt", "mine/data.bin"]


def test_overwrite_removes_only_what_the_package_created(written, tmp_path):
    import shutil

    path = tmp_path / "s.zarr"
    shutil.copytree(written, path)
    for name in USER_FILES:
        (path / name).parent.mkdir(parents=True, exist_ok=True)
        (path / name).write_text(name)
    os.symlink(tmp_path, path / "src_im" / "1.0.0.0.0.link")
    # a partial chunk file of a killed writer is the package's own
    (path / "dd_re" / f"0.0.0.0.0.{'a' * 32}.partial").write_bytes(b"x")
    r = sdask.sweep(**CASES["rows"], flows=FLOWS[1:], chunk_points=16)
    r.to_zarr(path, overwrite=True)
    assert {n: (path / n).read_text() for n in USER_FILES} == {n: n for n in USER_FILES}
    assert os.path.islink(path / "src_im" / "1.0.0.0.0.link")
    assert not (path / "dd_re" / f"0.0.0.0.0.{'a' * 32}.partial").exists()
    back = stored_bits_equal_numpy(path, CASES["rows"], FLOWS[1:])
    assert back.stored["flows"] == [list(f) for f in FLOWS[1:]]
    # A grid of fewer chunks: the chunks of the store it replaced are gone.
    assert not (path / "src_re" / "2.0.0.0.0").exists()
    # Without its manifest, what the metadata name is removed, and nothing else.
    os.remove(path / ".sdpminf" / "manifest")
    r.to_zarr(path, overwrite=True)
    assert {n: (path / n).read_text() for n in USER_FILES} == {n: n for n in USER_FILES}
    stored_bits_equal_numpy(path, CASES["rows"], FLOWS[1:])


def test_overwrite_deletes_nothing_in_a_folder_swapped_in_after_its_check(written, tmp_path,
                                                                            monkeypatch):
    """The store's parent becomes a symbolic link to another folder between the check and
    the deletion: neither the deletion nor the new store reach that folder."""
    import shutil

    (tmp_path / "work").mkdir()
    shutil.copytree(written, tmp_path / "work" / "s.zarr")
    victim = tmp_path / "victim" / "s.zarr" / "src_re"
    victim.mkdir(parents=True)
    (victim / "thesis.tex").write_text("years of work")
    shutil.copy(written / ".zattrs", victim.parent / ".zattrs")

    def swapped(where):
        os.rename(tmp_path / "work", tmp_path / "moved")
        os.symlink(tmp_path / "victim", tmp_path / "work")

    monkeypatch.setattr(_store, "before_delete", swapped)
    r = sdask.sweep(**CASES["rows"], flows=FLOWS, chunk_points=16)
    with pytest.raises(_store.StoreError, match="names another folder than the one to_zarr "
                                                "checked"):
        r.to_zarr(tmp_path / "work" / "s.zarr", overwrite=True)
    assert (victim / "thesis.tex").read_text() == "years of work"
    assert sorted(os.listdir(victim.parent)) == [".zattrs", "src_re"]
    assert os.listdir(victim) == ["thesis.tex"]


def test_overwrite_is_refused_without_dir_fd(written, tmp_path, monkeypatch):
    import shutil

    shutil.copytree(written, tmp_path / "s.zarr")
    monkeypatch.setattr(_store, "DIR_FD", False)
    r = sdask.sweep(**CASES["rows"], flows=FLOWS, chunk_points=16)
    with pytest.raises(_store.StoreError, match="cannot remove files through a directory "
                                                "descriptor"):
        r.to_zarr(tmp_path / "s.zarr", overwrite=True)
    r.to_zarr(tmp_path / "new.zarr")  # a new store is written all the same
    sdask.open_zarr(tmp_path / "new.zarr")


@pytest.mark.parametrize("flags, target", [
    ({"sse2", "avx2", "fma", "avx512f"}, "avx512"),
    ({"sse2", "avx2", "fma"}, "avx2"),
    ({"sse2", "avx2"}, "sse2"),  # AVX2 without FMA: dispatch does not run avx2
    ({"sse2", "avx512f", "fma"}, "sse2"),
    (set(), "sse2"),
    (None, "sse2")])  # flags unknown: the baseline
def test_the_recorded_target_is_the_one_dispatch_runs(flags, target, monkeypatch):
    """Without sdpminf-selftest, a store names the target the build's own list of targets
    gives for the CPU's flags."""
    library = sdpminf.load()._name
    built = _provenance.build_targets(library)
    if built is None or [name for name, _ in built] != ["avx512", "avx2", "sse2", "scalar"]:
        pytest.skip(f"no x86-64 target list beside {library}")
    monkeypatch.setattr(_provenance, "selftest", lambda: {})
    monkeypatch.setattr(_system, "cpu_flags", lambda: flags)
    _provenance.running_target.cache_clear()
    try:
        assert _provenance.running_target() == (f"{target} (from the build's target list and the "
                                           "CPU's flags)")
    finally:
        _provenance.running_target.cache_clear()


OTHER_LIBRARY = """
import sys
sys.path[:0] = [{tests!r}]
import sdpminf.dask as sdask
from sdpminf import _store
from dask_cases import CASES, FLOWS
try:
    sdask.sweep(**CASES["rows"], flows=FLOWS, chunk_points=16).to_zarr({path!r}, resume=True)
except _store.StoreError as e:
    print(e)
"""


def wrong_bits_library():
    """The self-test's library of other bits (tests/packaging/wrong_bits.c), built beside
    the library under test, or named by SDPMINF_WRONG_BITS_LIBRARY."""
    path = os.environ.get("SDPMINF_WRONG_BITS_LIBRARY") or os.path.join(
        os.path.dirname(sdpminf.load()._name), "tests", "packaging",
        "libselftest_wrong_bits.so")
    if not os.path.isfile(path):
        pytest.skip(f"no library of other bits at {path} (built with the self-test)")
    return path


def test_resume_refuses_another_library(tmp_path, monkeypatch):
    """A store begun with one library is not continued with another whose bits differ."""
    path = tmp_path / "s.zarr"
    write, writes = _store.write_chunk, []

    def stopping(*args):
        writes.append(None)
        if len(writes) > 20:
            raise KeyboardInterrupt
        write(*args)

    monkeypatch.setattr(_store, "write_chunk", stopping)
    r = sdask.sweep(**CASES["rows"], flows=FLOWS, chunk_points=16)
    with dask.config.set(scheduler="synchronous"), pytest.raises(KeyboardInterrupt):
        r.to_zarr(path)
    monkeypatch.setattr(_store, "write_chunk", write)
    env = dict(worker_env(), SDPMINF_LIBRARY=wrong_bits_library())
    said = subprocess.run([sys.executable, "-c", OTHER_LIBRARY.format(tests=HERE, path=str(path))],
                          env=env, capture_output=True, text=True, check=True).stdout
    assert re.search(r"holds a store of another library or problem \(library_sha256, "
                     r"library_digest differ; library_sha256: '[0-9a-f]{64}' stored, "
                     r"'[0-9a-f]{64}' now", said), said
    assert "not resumed (overwrite=True replaces it)" in said
    with dask.config.set(scheduler="threads"):  # the same library continues it
        r.to_zarr(path, resume=True)
    stored_bits_equal_numpy(path, CASES["rows"], FLOWS, verify=True)


def test_resume_refuses_a_store_of_another_release(tmp_path, monkeypatch):
    """A store begun by a release of other output bits (0.2.0's cos and sin) names both
    releases when a resume is refused."""
    path = tmp_path / "s.zarr"
    r = sdask.sweep(**CASES["rows"], flows=FLOWS, chunk_points=16)
    now = _store.provenance()
    earlier = dict(now, library_version="0.2.0", reference_digest="6a6947c23f080665",
                   library_sha256="0" * 64)
    monkeypatch.setattr(_store, "provenance", lambda: earlier)
    with dask.config.set(scheduler="synchronous"):
        r.to_zarr(path, compute=False)
    monkeypatch.setattr(_store, "provenance", lambda: now)
    with pytest.raises(sdask.StoreError) as e:
        r.to_zarr(path, resume=True)
    said = str(e.value)
    assert "output bits of sdpminf 0.2.0 (reference digest 6a6947c23f080665)" in said, said
    assert f"those of {now['library_version']} ({now['reference_digest']})" in said, said
    assert "not resumed" in said


def as_format_1(path):
    """The store at `path` as the package's format 1 wrote it: no manifest, no dimension
    names or coordinates, records of a chunk's SHA-256 that do not name it."""
    import shutil

    for name in (".sdpminf/manifest", ".zmetadata"):
        os.remove(path / name)
    for name in ("K", "M"):
        shutil.rmtree(path / name)
    for name in NAMES:
        os.remove(path / name / ".zattrs")
    attrs = json.loads((path / ".zattrs").read_text())
    attrs["sdpminf"]["format"] = 1
    for key in ("library_digest", "run_targets"):
        del attrs["sdpminf"][key]
    (path / ".zattrs").write_text(json.dumps(attrs))
    sums = path / ".sdpminf" / "sums"
    for d, _, files in os.walk(sums):
        for f in files:
            p = os.path.join(d, f)
            record = json.loads(open(p).read())
            chunk = path / os.path.relpath(p, sums)
            open(p, "w").write(json.dumps({
                "sha256": hashlib.sha256(chunk.read_bytes()).hexdigest(),
                "bytes": record["bytes"], "target": record["target"], "run": record["run"]}))


def test_a_store_of_format_1_is_read_verified_and_replaced(written, tmp_path):
    import shutil

    path = tmp_path / "s.zarr"
    shutil.copytree(written, path)
    as_format_1(path)
    assert stored_bits_equal_numpy(path, CASES["rows"], FLOWS, verify=True).stored["format"] == 1
    chunk = path / "dbl_im" / "1.0.0.0.0"
    data = chunk.read_bytes()
    chunk.write_bytes(data[:-1] + bytes([data[-1] ^ 1]))
    with pytest.raises(_store.StoreError, match=r"array dbl_im: chunk 1\.0\.0\.0\.0 does not "
                                                "match the checksum"):
        sdask.open_zarr(path, verify=True)
    r = sdask.sweep(**CASES["rows"], flows=FLOWS, chunk_points=16)
    with pytest.raises(_store.StoreError, match="a store of format 1 .*writing that result with "
                                                "to_zarr to a new path converts it to format 2"):
        r.to_zarr(path, resume=True)
    (path / "src_re" / "notes.txt").write_text("mine")
    r.to_zarr(path, overwrite=True)
    assert (path / "src_re" / "notes.txt").read_text() == "mine"
    assert stored_bits_equal_numpy(path, CASES["rows"], FLOWS).stored["format"] == 2


@pytest.mark.parametrize("flows, sweep", [
    (FLOWS, True), ([], True), (None, False), ([(0.7, 0.2)], False),
    (sdpminf.flutter_grid([0.3, 0.5], [0.1, 0.4], length=2.0, reference="chord"), True)])
def test_xarray_opens_a_store(flows, sweep, tmp_path):
    xr = pytest.importorskip("xarray", reason="xarray is not installed (python3-xarray)")
    from sdpminf import _dims

    case = CASES["rows"] if sweep else CASES["flat matrices"]
    if sweep:
        r = sdask.sweep(**case, flows=flows, chunk_points=16)
        r.to_zarr(tmp_path / "s.zarr")
    else:
        r = sdpminf.unsteady_subsonic(**case, K=0.7, M=0.2)
        r.to_zarr(tmp_path / "s.zarr", flows=flows)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # none about consolidated metadata
        ds = xr.open_zarr(tmp_path / "s.zarr", mask_and_scale=False)
    assert ds.attrs["sdpminf"]["complete"] is True
    back = sdask.open_zarr(tmp_path / "s.zarr")
    for name, a in zip(NAMES, back.arrays()):
        lead = 1 if sweep else 0
        assert ds[name].dims == _dims.of(name, a.ndim, sweep)
        assert ds[name].dims[lead:] == (_dims.GRID if a.ndim - lead == 4 else _dims.FLAT)[name]
        assert np.asarray(ds[name]).tobytes() == np.asarray(a).tobytes()
    if flows is None:
        assert "K" not in ds.coords
    else:
        K, M = (np.array([f[i] for f in flows]) for i in (0, 1))
        assert np.array_equal(ds.K, K if sweep else K[0]) and ds.K.dims == (("flow",) if sweep else ())
        assert np.array_equal(ds.M, M if sweep else M[0]) and "M" in ds.coords
    if getattr(flows, "mach_k", None) is not None:  # from Mach numbers and reduced frequencies
        assert np.array_equal(ds.k, [k for _, k in flows.mach_k]) and "k" in ds.coords
        assert ds.k.attrs["semichord"] == 1.0
    else:
        assert "k" not in ds
    assert ds.attrs["sdpminf"]["library_sha256"] == back.stored["library_sha256"]


@pytest.mark.parametrize("inside, written", [
    ({".sdpminf/lock": "host h pid 1"}, True),  # a writer's lock, left by a failed start
    ({".sdpminf/mine.txt": "x"}, False),
    ({"a.txt": "x", ".sdpminf/lock": ""}, False)])
def test_a_folder_is_written_only_if_empty_but_for_a_lock(inside, written, tmp_path):
    path = tmp_path / "s.zarr"
    for name, text in inside.items():
        (path / name).parent.mkdir(parents=True, exist_ok=True)
        (path / name).write_text(text)
    r = sdask.sweep(**CASES["rows"], flows=FLOWS[:1], chunk_points=16)
    if written:
        r.to_zarr(path)
        stored_bits_equal_numpy(path, CASES["rows"], FLOWS[:1])
    else:
        for overwrite in (False, True):
            with pytest.raises(FileExistsError, match="is not a store sdpminf wrote"):
                r.to_zarr(path, overwrite=overwrite)
        assert {n: (path / n).read_text() for n in inside} == inside


def test_a_store_hashed_with_a_module_missing_here(written, monkeypatch):
    """Without python3-xxhash a store still opens; only verify=True needs the hash."""
    monkeypatch.delitem(_store.HASHES, "xxh3_128")
    sdask.open_zarr(written, verify=False)
    with pytest.raises(_store.StoreError, match="cannot be verified: it is hashed with "
                                                "xxh3_128.*python3-xxhash"):
        sdask.open_zarr(written, verify=True)
