"""sdpminf.dask: the bits of the numpy API's single call, from worker processes, from any
input chunking, through zarr, and after a worker is lost mid-sweep; the numpy API's errors
when the graph is built."""

import json
import os
import pickle
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import sdpminf

for _module, _package in (("dask", "python3-dask"), ("distributed", "python3-distributed"),
                          ("zarr", "python3-zarr")):
    pytest.importorskip(_module, reason=f"the Dask front end is not tested: {_module} is not "
                                        f"installed (Debian package {_package})")

import dask  # noqa: E402
import dask.array as da  # noqa: E402
import zarr  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

import sdpminf.dask as sdask  # noqa: E402
from sdpminf import _store  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FLOWS = [(0.5, 0.3), (2.25, 0.7), (0.0, 0.0)]
NAMES = sdpminf.Result.names


def worker_env():
    """The environment of worker processes: the package and the library under test."""
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    env[sdpminf.ENVIRONMENT_VARIABLE] = sdpminf.load()._name
    return env


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    # Every listening socket on 127.0.0.1, the HTTP ones too (their default is every interface).
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
                      memory_limit="2GB", env=worker_env(),
                      local_directory=str(tmp_path_factory.mktemp("workers"))) as cluster, \
            Client(cluster) as c:
        yield c


def make_case(mc, nc, mp, np_, md, nd, *, flat=False, seed=0):
    """Random inputs in the numpy API's form, with a NaN, infinities and a -0.0."""
    rng = np.random.default_rng(seed)
    g = lambda *shape: rng.uniform(-3, 3, shape)  # noqa: E731
    nq = mc * nc
    case = dict(xc=g(mc, nc), yc=g(mc, nc), zc=g(mc, nc),
                xp=g(mp, np_), yp=g(mp, np_), zp=g(mp, np_), nxp=g(mp, np_),
                xd=g(md, nd), yd=g(md, nd), zd=g(md, nd))
    for name, n, m, k, l in (("src_steady", nq, mp * np_, mp, np_),
                             ("dbl_steady", nq, mp * np_, mp, np_),
                             ("dd_steady", nq, md * nd, md, nd)):
        case[name] = g(n, m) if flat else g(mc, nc, k, l)
    if nq > 1 and mp * np_ > 1:
        case["xc"].flat[1] = np.nan
        case["src_steady"].flat[-1] = np.inf
        case["dbl_steady"].flat[0] = -np.inf
        case["nxp"].flat[0] = -0.0
    return case


def without(case, panel_set):
    names = (("xp", "yp", "zp", "nxp", "src_steady", "dbl_steady") if panel_set == "a"
             else ("xd", "yd", "zd", "dd_steady"))
    return dict(case, **{n: None for n in names})


CASES = {
    "rows": make_case(6, 8, 5, 7, 3, 4),
    "pieces of one row": make_case(2, 30, 4, 5, 2, 3),
    "flat matrices": make_case(5, 7, 3, 4, 2, 3, flat=True),
    "no doublet-only panels": without(make_case(4, 5, 3, 3, 1, 1), "b"),
    "no source-and-doublet panels": without(make_case(4, 5, 1, 1, 3, 3, flat=True), "a"),
    "no receiving points": make_case(0, 5, 2, 2, 2, 2),
}
CHUNK_POINTS = {"rows": 16, "pieces of one row": 7, "flat matrices": 6,
                "no doublet-only panels": 3, "no source-and-doublet panels": 20,
                "no receiving points": 4}


def as_dask(case, kind, tmp_path):
    """The case's arrays as `kind` inputs: numpy as they are, or dask arrays chunked across
    every axis (steady matrices from zarr in the second form)."""
    if kind == "numpy":
        return dict(case)
    out = {}
    for name, a in case.items():
        if a is None:
            out[name] = None
        elif kind == "zarr" and name.endswith("_steady"):
            z = zarr.open(str(tmp_path / f"{name}.zarr"), mode="w", shape=a.shape,
                          chunks=tuple(max(1, (s + 1) // 2) for s in a.shape), dtype=a.dtype)
            z[...] = a
            out[name] = da.from_zarr(z)
        else:
            out[name] = da.from_array(a, chunks=tuple(max(1, s // 3 + 1) for s in a.shape))
    return out


def assert_same_bits(got, want, what=""):
    for name, g, w in zip(NAMES, got, want):
        g = np.asarray(g)
        assert g.shape == w.shape, f"{what}{name}"
        assert g.tobytes() == w.tobytes(), f"{what}{name}: bits differ"


@pytest.mark.parametrize("kind", ["numpy", "dask", "zarr"])
@pytest.mark.parametrize("case_name", list(CASES))
def test_same_bits_as_numpy_on_worker_processes(client, case_name, kind, tmp_path):
    case = CASES[case_name]
    args = as_dask(case, kind, tmp_path)
    cp = CHUNK_POINTS[case_name]
    one = sdask.unsteady_subsonic(**args, K=1.3, M=0.55, chunk_points=cp)
    many = sdask.sweep(**args, flows=FLOWS, chunk_points=cp)
    for r in (one, many):
        for a in r.arrays():
            # Chunked along the receiving points only.
            panel_axes = a.chunks[-2:] if a.ndim - (r is many) == 4 else a.chunks[-1:]
            assert all(len(c) == 1 for c in panel_axes)
    got = client.compute(one.arrays() + many.arrays(), sync=True)
    assert_same_bits(got[:6], sdpminf.unsteady_subsonic(**case, K=1.3, M=0.55, threads=1).arrays())
    for f, (K, M) in enumerate(FLOWS):
        want = sdpminf.unsteady_subsonic(**case, K=K, M=M, threads=1)
        assert_same_bits([a[f] for a in got[6:]], want.arrays(), f"flow {f}: ")
    assert many.flows == FLOWS and one.flows == [(1.3, 0.55)]


@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")
def test_threaded_scheduler():
    case = CASES["rows"]
    r = sdask.sweep(**case, flows=FLOWS, chunk_points=8)
    got = dask.compute(*r.arrays(), scheduler="threads")
    for f, (K, M) in enumerate(FLOWS):
        assert_same_bits([a[f] for a in got], sdpminf.unsteady_subsonic(**case, K=K, M=M).arrays())


@pytest.mark.parametrize("grid, panels, rows, cols", [
    # 40 kB of output a point, so at most 3,200 points a chunk, as evenly as may be:
    ((100, 100), (1000, 500), 25, 100),   # 4 chunks of 25 rows
    ((1, 10000), (1000, 500), 1, 2500),   # one row: 4 pieces of it
    ((10, 10), (1000, 500), 10, 10),      # all of it in one chunk
])
def test_default_chunks_hold_about_128_MB(grid, panels, rows, cols):
    (mc, nc), (na, nb) = grid, panels
    z = lambda *s: da.zeros(s, chunks=-1)  # noqa: E731  never computed
    r = sdask.unsteady_subsonic(z(mc, nc), z(mc, nc), z(mc, nc), z(1, na), z(1, na), z(1, na),
                                z(1, na), z(1, nb), z(1, nb), z(1, nb), z(mc, nc, 1, na),
                                z(mc, nc, 1, na), z(mc, nc, 1, nb), K=1.0, M=0.5)
    for a in r.arrays():
        assert (a.chunks[0][0], a.chunks[1][0]) == (rows, cols)
        assert sum(a.chunks[0]) == mc and sum(a.chunks[1]) == nc
    assert rows * cols * 8 * (4 * na + 2 * nb) <= sdask.CHUNK_BYTES


def test_panels_are_in_the_graph_once():
    case = make_case(40, 1, 60, 100, 30, 100)
    r = sdask.sweep(**case, flows=FLOWS, chunk_points=1)  # 120 tasks
    graph = dict(r.src_re.__dask_graph__())
    panel_bytes = sum(case[n].nbytes for n in ("xp", "yp", "zp", "nxp", "xd", "yd", "zd"))
    steady_bytes = sum(case[n].nbytes for n in ("src_steady", "dbl_steady", "dd_steady"))
    sent = len(pickle.dumps(graph, protocol=5))
    assert sent < panel_bytes + steady_bytes + 200_000
    panel_keys = [k for k in graph if isinstance(k, str) and "panels" in k]
    assert len(panel_keys) == 1


@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")
def test_zarr_round_trip(client, tmp_path):
    case = CASES["pieces of one row"]
    r = sdask.sweep(**case, flows=FLOWS, chunk_points=7)
    r.to_zarr(tmp_path / "sweep.zarr")
    back = sdask.open_zarr(tmp_path / "sweep.zarr")
    assert back.flows == FLOWS and back.sweep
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
    assert back.flows is None and not back.sweep
    assert_same_bits(dask.compute(*back.arrays(), scheduler="threads"), one.arrays())
    with pytest.raises(ValueError, match="in-memory store cannot be written by distributed"):
        r.to_zarr({})  # the workers would each write into a copy
    with pytest.raises(ValueError, match="not a stored result"):
        sdask.open_zarr(tmp_path / "sweep.zarr" / "src_re")
    with pytest.raises(FileNotFoundError):
        sdask.open_zarr(tmp_path / "nothing.zarr")


def test_to_zarr_writes_each_call_before_running_many_more(tmp_path):
    """In Dask's static order, outputs of few routine calls are alive at once: each call's
    six outputs are written by one task right after it, not after many other calls."""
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


def _never():
    raise AssertionError("validation computed an input")


def poisoned(a):
    """A dask array of a's shape and dtype that fails if anything computes it."""
    if a is None or not isinstance(a, np.ndarray):
        return a
    return da.from_delayed(dask.delayed(_never)(), a.shape, dtype=a.dtype)


BAD = {
    "dtype": dict(xp=np.zeros((5, 7), np.float32)),
    "shape of a grid": dict(yc=np.zeros((6, 9))),
    "steady shape": dict(dd_steady=np.zeros((6, 8, 3, 5))),
    "steady dimensions": dict(src_steady=np.zeros((48, 5, 7))),
    "part of a panel set None": dict(xd=None),
    "a list": dict(zc=[[0.0] * 8] * 6),
}


@pytest.mark.parametrize("change", list(BAD.values()), ids=list(BAD))
def test_bad_input_raises_numpy_errors_when_the_graph_is_built(change):
    case = dict(CASES["rows"], **change)
    with pytest.raises((TypeError, ValueError)) as want:
        sdpminf.unsteady_subsonic(**case, K=1.0, M=0.5)
    message = str(want.value).replace("numpy.ndarray", "numpy.ndarray or dask.array.core.Array")
    lazy = {n: poisoned(a) for n, a in case.items()}
    with pytest.raises(type(want.value), match=re.escape(message)):
        sdask.unsteady_subsonic(**lazy, K=1.0, M=0.5)
    with pytest.raises(type(want.value), match=re.escape(message)):
        sdask.sweep(**lazy, flows=FLOWS)


@pytest.mark.parametrize("kw", [dict(K="0.5", M=0.3), dict(K=0.5, M=1 + 2j), dict(K=None, M=0.3)])
def test_bad_flow_raises_numpy_errors(kw):
    case = {n: poisoned(a) for n, a in CASES["rows"].items()}
    with pytest.raises(TypeError) as want:
        sdpminf.unsteady_subsonic(**CASES["rows"], **kw)
    with pytest.raises(TypeError, match=re.escape(str(want.value))):
        sdask.unsteady_subsonic(**case, **kw)


@pytest.mark.parametrize("flows", [[(1, 2, 3)], [0.5], None, [(0.5, 0.3), ("1", 0.2)], "12"])
def test_bad_flows_raise_numpy_errors(flows):
    with pytest.raises((TypeError, ValueError)) as want:
        sdpminf.sweep(**CASES["rows"], flows=flows)
    case = {n: poisoned(a) for n, a in CASES["rows"].items()}
    with pytest.raises(type(want.value), match=re.escape(str(want.value))):
        sdask.sweep(**case, flows=flows)


@pytest.mark.parametrize("chunk_points, error", [(0, ValueError), (-3, ValueError),
                                                 (2.0, TypeError), (True, TypeError),
                                                 ("8", TypeError)])
def test_bad_chunk_points(chunk_points, error):
    with pytest.raises(error, match="chunk_points"):
        sdask.sweep(**CASES["rows"], flows=FLOWS, chunk_points=chunk_points)


# ------------------------------------------------------------- separate scheduler and workers

def start(args, log, env):
    with open(log, "wb") as f:
        return subprocess.Popen(args, stdout=f, stderr=subprocess.STDOUT, env=env,
                                stdin=subprocess.DEVNULL)


@pytest.fixture
def command_line_cluster(tmp_path):
    """`dask scheduler` and two `dask worker` processes without nannies, all on 127.0.0.1
    (their HTTP servers too: --no-dashboard would still serve them on every interface)."""
    dask_cmd = shutil.which("dask")
    if dask_cmd is None:
        pytest.skip("the dask command is not installed (Debian package python3-dask)")
    env = worker_env()
    scheduler_file = tmp_path / "scheduler.json"
    procs = [start([dask_cmd, "scheduler", "--host", "127.0.0.1", "--port", "0",
                    "--dashboard-address", "127.0.0.1:0", "--scheduler-file", str(scheduler_file)],
                   tmp_path / "scheduler.log", env)]
    try:
        for i in range(2):
            procs.append(start([dask_cmd, "worker", "--scheduler-file", str(scheduler_file),
                                "--host", "127.0.0.1", "--nthreads", "1", "--no-nanny",
                                "--dashboard-address", "127.0.0.1:0", "--memory-limit", "2GB",
                                "--name", f"w{i}",
                                "--local-directory", str(tmp_path / f"w{i}")],
                               tmp_path / f"worker{i}.log", env))
        deadline = time.monotonic() + 60
        while not scheduler_file.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        with Client(scheduler_file=str(scheduler_file), timeout=60, set_as_default=False) as c:
            c.wait_for_workers(2, timeout=60)
            yield c, procs[1:], c.scheduler.address
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
        for p in procs:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def listening(pids):
    import psutil  # a dependency of distributed

    return {(c.laddr.ip, pid) for pid in pids
            for c in psutil.Process(pid).connections(kind="inet") if c.status == "LISTEN"}


def test_everything_listens_on_loopback_only(client, command_line_cluster):
    c, workers, _ = command_line_cluster
    for pids in ([os.getpid()] + list(client.run(os.getpid).values()),
                 [p.pid for p in workers] + [c.run_on_scheduler(os.getpid)]):
        addresses = listening(pids)
        assert addresses and {ip for ip, _ in addresses} == {"127.0.0.1"}, addresses


@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")
def test_worker_killed_mid_sweep(command_line_cluster, tmp_path):
    c, workers, _ = command_line_cluster
    case = make_case(40, 10, 10, 30, 10, 10, seed=3)
    flows = [(0.1 * k, 0.05 * k) for k in range(4)]
    r = sdask.sweep(**case, flows=flows, chunk_points=10)  # 160 tasks of the routine
    path = tmp_path / "sweep.zarr"
    future = c.compute(r.to_zarr(path, compute=False))
    stored = path / "dd_im"
    deadline = time.monotonic() + 60
    while len(os.listdir(stored)) < 5 and time.monotonic() < deadline:  # 4 of 160 chunks
        time.sleep(0.002)
    os.kill(workers[1].pid, signal.SIGKILL)
    assert not future.done(), "the sweep ended before the worker was killed"
    future.result(timeout=120)
    assert workers[1].wait(timeout=10) == -signal.SIGKILL
    assert len(c.scheduler_info()["workers"]) == 1
    back = sdask.open_zarr(path)
    got = dask.compute(*back.arrays(), scheduler="threads")
    for f, (K, M) in enumerate(flows):
        assert_same_bits([a[f] for a in got], sdpminf.unsteady_subsonic(**case, K=K, M=M).arrays())


EXAMPLE = os.path.join(ROOT, "examples", "distributed_sweep.py")


@pytest.mark.parametrize("where", ["local cluster", "scheduler"])
def test_example(where, request, tmp_path):
    args = [sys.executable, EXAMPLE, "--out", str(tmp_path / "out.zarr"), "--chord", "4",
            "--span", "6", "--wake", "3", "--flows", "3", "--chunk-points", "5"]
    if where == "scheduler":
        _, _, address = request.getfixturevalue("command_line_cluster")
        args += ["--scheduler", address]
    else:
        args += ["--workers", "2"]
    done = subprocess.run(args, env=worker_env(), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert re.search(r"wrote [\d,]+ bytes", done.stdout), done.stdout
    back = sdask.open_zarr(tmp_path / "out.zarr")
    assert len(back.flows) == 3 and back.src_re.shape[0] == 3
    if where == "local cluster":
        # --overwrite replaces a stored sweep, never another directory.
        other = tmp_path / "other"
        other.mkdir()
        (other / "canary").write_text("keep")
        args[args.index("--out") + 1] = str(other)
        done = subprocess.run(args + ["--overwrite"], env=worker_env(), capture_output=True,
                              text=True, timeout=120)
        assert done.returncode != 0 and "not a store sdpminf wrote" in done.stderr, done.stderr
        assert (other / "canary").read_text() == "keep"


# ------------------------------------------------------------------ stores: safety and checks

def stored_bits_equal_numpy(path, case, flows, **open_options):
    back = sdask.open_zarr(path, **open_options)
    got = dask.compute(*back.arrays(), scheduler="threads")
    for f, (K, M) in enumerate(flows):
        assert_same_bits([a[f] for a in got], sdpminf.unsteady_subsonic(**case, K=K, M=M).arrays(),
                         f"flow {f}: ")
    return back


@pytest.mark.parametrize("fuse", [True, False])
@pytest.mark.parametrize("kind", ["numpy", "zarr"])
@pytest.mark.parametrize("case_name", ["rows", "pieces of one row", "flat matrices",
                                       "no doublet-only panels", "no source-and-doublet panels",
                                       "no receiving points"])
def test_to_zarr_and_compute_fused_or_not_give_the_numpy_bits(case_name, kind, fuse, tmp_path):
    # The zarr inputs are chunked across the receiving points' chunks, so the
    # fused tasks take those blocks as keys; numpy inputs are read in the task.
    case = CASES[case_name]
    r = sdask.sweep(**as_dask(case, kind, tmp_path), flows=FLOWS,
                    chunk_points=CHUNK_POINTS[case_name])
    with dask.config.set(scheduler="threads"):
        r.to_zarr(tmp_path / "s.zarr", fuse=fuse)
        got = sdask.compute(r, fuse=fuse)
        one = sdask.compute(sdask.unsteady_subsonic(**as_dask(case, kind, tmp_path), K=1.3, M=0.55,
                                                    chunk_points=CHUNK_POINTS[case_name]),
                            fuse=fuse)
    assert_same_bits(one.arrays(), sdpminf.unsteady_subsonic(**case, K=1.3, M=0.55).arrays())
    back = stored_bits_equal_numpy(tmp_path / "s.zarr", case, FLOWS, verify=True)
    assert back.missing_flows == [] and back.stored["complete"] is True
    assert got.flows == FLOWS and got.sweep
    for f, (K, M) in enumerate(FLOWS):
        assert_same_bits([a[f] for a in got.arrays()],
                         sdpminf.unsteady_subsonic(**case, K=K, M=M).arrays(), f"flow {f}: ")


def test_a_store_records_what_wrote_it(tmp_path):
    r = sdask.sweep(**CASES["rows"], flows=FLOWS, chunk_points=16)
    r.to_zarr(tmp_path / "s.zarr")
    meta = sdask.open_zarr(tmp_path / "s.zarr").stored
    with open(os.path.join(ROOT, "tests", "reference_digest.txt")) as f:
        assert meta["reference_digest"] == f.read().strip()
    assert meta["package_version"] == meta["library_version"] == sdpminf.__version__
    assert meta["target"].split()[0] in ("avx512", "avx2", "sse2", "neon", "scalar")
    assert meta["selftest"] in ("ok", None)  # None: no sdpminf-selftest built
    assert meta["flows"] == [list(f) for f in FLOWS] and meta["sweep"] is True
    assert meta["shapes"]["src_re"] == [3, 6, 8, 5, 7]
    assert meta["chunks"]["dd_im"] == [1, 2, 8, 3, 4]
    sums = [os.path.join(d, f) for d, _, files in os.walk(tmp_path / "s.zarr" / ".sdpminf")
            for f in files]
    assert len(sums) == 6 * 3 * 3  # every chunk of every array

    # Without checksums a chunk's record has its size alone: a truncated chunk
    # is still found, an altered byte is not.
    r.to_zarr(tmp_path / "sizes.zarr", checksums=False)
    chunk = tmp_path / "sizes.zarr" / "src_re" / "1.0.0.0.0"
    record = json.loads((tmp_path / "sizes.zarr" / ".sdpminf" / "sums" / "src_re" /
                         "1.0.0.0.0").read_text())
    assert record["sha256"] is None and record["bytes"] == os.path.getsize(chunk)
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
        for store in ({}, zarr.storage.MemoryStore()):
            r.to_zarr(store)
            stored_bits_equal_numpy(store, CASES["rows"], FLOWS[:1])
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
                          r"array dd_im: shape \(3, 7, 8, 3, 4\) in its metadata, "
                          r"\(3, 6, 8, 3, 4\) recorded"),
        "attributes deleted": (lambda: os.remove(path / ".zattrs"),
                               "attributes sdpminf records are missing"),
        "marker removed": (lambda: attrs(lambda a: a["sdpminf"].update(complete=False)),
                           "incomplete: its writing did not finish"),
        "an attribute removed": (lambda: attrs(lambda a: a["sdpminf"].pop("chunks")),
                                 "attributes chunks are missing"),
    }


@pytest.mark.parametrize("kind", list(damage(None)))
def test_open_zarr_refuses_a_damaged_store(kind, tmp_path):
    path = tmp_path / "s.zarr"
    sdask.sweep(**CASES["rows"], flows=FLOWS, chunk_points=16).to_zarr(path)
    stored_bits_equal_numpy(path, CASES["rows"], FLOWS)
    spoil, message = damage(path)[kind]
    spoil()
    with pytest.raises(ValueError, match=message):
        sdask.open_zarr(path)
    if kind == "chunk altered":  # only a read of every byte finds it
        sdask.open_zarr(path, verify=False)
    else:
        with pytest.raises(ValueError, match=message):
            sdask.open_zarr(path, verify=False)


def test_an_empty_sweep_is_stored_like_any_other(tmp_path):
    r = sdask.sweep(**CASES["rows"], flows=[])
    assert len(list(sdpminf.sweep(**CASES["rows"], flows=[]))) == 0
    assert [a.shape for a in r.arrays()] == [(0, 6, 8, 5, 7)] * 4 + [(0, 6, 8, 3, 4)] * 2
    assert all(a.size == 0 for a in dask.compute(*r.arrays(), scheduler="threads"))
    r.to_zarr(tmp_path / "s.zarr")
    back = sdask.open_zarr(tmp_path / "s.zarr")
    assert back.flows == [] and back.src_re.shape == (0, 6, 8, 5, 7)


@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")
def test_progress_bar(capsys, tmp_path):
    with dask.config.set(scheduler="threads"):
        sdask.sweep(**CASES["rows"], flows=FLOWS, chunk_points=16).to_zarr(
            tmp_path / "s.zarr", progress=True)
    assert "100%" in capsys.readouterr().out


KILLED_CLIENT = """
import sys, time
sys.path[:0] = [{tests!r}]
import dask
import sdpminf.dask as sdask
from sdpminf import _store
from test_dask import CASES, FLOWS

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
    child = subprocess.Popen([sys.executable, "-c", KILLED_CLIENT.format(
        tests=HERE, path=str(path), fuse=fuse)], env=worker_env(), stdout=subprocess.PIPE)
    sums = path / ".sdpminf" / "sums"
    recorded = lambda: [os.path.join(d, f) for d, _, files in os.walk(sums)  # noqa: E731
                        for f in files]
    deadline = time.monotonic() + 60
    while len(recorded()) < 20 and time.monotonic() < deadline:  # of 54
        time.sleep(0.002)
    child.kill()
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
    with pytest.raises(ValueError, match="another problem.*flows"):
        another.to_zarr(path, resume=True)

    r = sdask.sweep(**CASES["rows"], flows=FLOWS, chunk_points=16)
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
    _store.write_chunk(target, (0, 0, 0, 0, 0), np.zeros(target.chunks), _store.Writing(True, "x"))
    with pytest.raises(ValueError, match=r"array dd_re: chunk 0\.0\.0\.0\.0 was written by a run "
                                         "this store does not list"):
        sdask.open_zarr(path)


@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")
def test_fused_tasks_where_there_are_chunks_for_every_worker(client, tmp_path):
    workers = sorted(client.scheduler_info()["workers"])  # 2
    for chunk_points, fused in ((48, False), (8, True)):  # 1 chunk, 6 chunks
        r = sdask.sweep(**CASES["rows"], flows=FLOWS, chunk_points=chunk_points)
        path = tmp_path / f"{chunk_points}.zarr"
        stored = r.to_zarr(path, compute=False)
        layers = stored.__dask_graph__().layers
        names = [n for n in layers if n.startswith("sdpminf-fused-")]
        assert bool(names) == fused
        if fused:
            # Task k on worker k mod 2, or on the other when that one is gone.
            a = layers[names[0]].annotations
            assert a["allow_other_workers"] is True
            assert [a["workers"]((names[0], k)) for k in range(4)] == [[workers[k % 2]]
                                                                       for k in range(4)]
        client.compute(stored).result()
        stored_bits_equal_numpy(path, CASES["rows"], FLOWS, verify=True)
        got = sdask.compute(r)
        for f, (K, M) in enumerate(FLOWS):
            assert_same_bits([a[f] for a in got.arrays()],
                             sdpminf.unsteady_subsonic(**CASES["rows"], K=K, M=M).arrays())
