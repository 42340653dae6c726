"""sdpminf.dask: the bits of the numpy API's single call, from worker processes, from any
input chunking, and after a worker is lost mid-sweep; the numpy API's errors when the graph
is built; a cluster that listens on loopback only."""

import os
import pickle
import re
import shutil
import signal
import subprocess
import sys
import time

from dask_cases import (  # first: skips this module where Dask is missing
    CASES, CHUNK_POINTS, FLOWS, ROOT, as_dask, assert_same_bits, make_case, worker_env)
import dask
import dask.array as da
import numpy as np
import pytest
import zarr
from distributed import Client

import sdpminf
import sdpminf.dask as sdask
from sdpminf import _graph, _slots

# A Dask cluster of worker processes: tens of seconds.
pytestmark = pytest.mark.slow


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
    outputs = len(sdpminf.Result.names)
    assert_same_bits(got[:outputs],
                     sdpminf.unsteady_subsonic(**case, K=1.3, M=0.55, threads=1).arrays())
    for f, (K, M) in enumerate(FLOWS):
        want = sdpminf.unsteady_subsonic(**case, K=K, M=M, threads=1)
        assert_same_bits([a[f] for a in got[outputs:]], want.arrays(), f"flow {f}: ")
    assert many.flows == FLOWS and one.flows == [(1.3, 0.55)]


@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")
def test_threaded_scheduler():
    case = CASES["rows"]
    r = sdask.sweep(**case, flows=FLOWS, chunk_points=8)
    got = dask.compute(*r.arrays(), scheduler="threads")
    for f, (K, M) in enumerate(FLOWS):
        assert_same_bits([a[f] for a in got], sdpminf.unsteady_subsonic(**case, K=K, M=M).arrays())


def _numpy_sweep(case, flows):
    """The numpy API's arrays of every flow, stacked along a leading flow axis."""
    each = [sdpminf.unsteady_subsonic(**case, K=K, M=M, threads=1).arrays() for K, M in flows]
    return [np.stack(flows_of_one) for flows_of_one in zip(*each)]


def _store_all(r, where):
    # On disk, which worker processes write too.
    arrays = r.arrays()
    targets = [zarr.open(str(where / f"{o}.zarr"), mode="w", shape=a.shape, chunks=a.chunksize,
                         dtype=a.dtype) for o, a in enumerate(arrays)]
    da.store(arrays, targets, lock=False)  # lock=False as da.to_zarr: one task a chunk
    return [t[...] for t in targets]


def _to_zarr_each(r, where):
    paths = [str(where / f"{o}.zarr") for o in range(len(r.arrays()))]
    dask.compute(*(da.to_zarr(a, p, compute=False) for a, p in zip(r.arrays(), paths)))
    return [zarr.open(p, mode="r")[...] for p in paths]


def _xarray_compute(r, _):
    ds = r.to_xarray().compute()
    return [ds[n].values for n in _slots.JOINED_NAMES]


def _xarray_to_zarr(r, where):
    import xarray as xr

    r.to_xarray(split=True).to_zarr(str(where / "ds.zarr"))
    back = xr.open_zarr(str(where / "ds.zarr"))
    return [back[n].values for n in sdpminf.Result.names]


SLICES = (slice(None, None, 2), 1, slice(1, None))

# The ways plain dask reads the lazy arrays, each giving numpy arrays, and what
# it gives when every array is the numpy API's.
ROUTES = {
    "dask.compute": (lambda r, _: dask.compute(*r.arrays()), lambda want: want),
    "da.store": (_store_all, lambda want: want),
    "da.to_zarr of each": (_to_zarr_each, lambda want: want),
    "slices": (lambda r, _: dask.compute(*(a[SLICES] for a in r.arrays())),
               lambda want: [w[SLICES] for w in want]),
    "complex": (lambda r, _: dask.compute(r.src, r.dd),
                lambda want: [sdpminf.Result(*want).src, sdpminf.Result(*want).dd]),
    "to_xarray, computed": (_xarray_compute,
                            lambda want: [getattr(sdpminf.Result(*want), n)
                                          for n in _slots.JOINED_NAMES]),
    "to_xarray(split=True), to_zarr": (_xarray_to_zarr, lambda want: want),
}


@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")
@pytest.mark.parametrize("scheduler", ["distributed", "threads", "sync"])
@pytest.mark.parametrize("route", list(ROUTES))
def test_plain_dask_routes_give_the_numpy_bits(route, scheduler, request, tmp_path):
    if route.startswith("to_xarray"):
        pytest.importorskip("xarray", reason="xarray is not installed (Debian package "
                                             "python3-xarray)")
    run, expect = ROUTES[route]
    flows = FLOWS + [(1.5, 0.6)]
    want = expect(_numpy_sweep(CASES["rows"], flows))
    r = sdask.sweep(**CASES["rows"], flows=flows, chunk_points=CHUNK_POINTS["rows"])
    if scheduler == "distributed":
        with request.getfixturevalue("client").as_current():
            got = run(r, tmp_path)
    else:
        with dask.config.set(scheduler=scheduler):
            got = run(r, tmp_path)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        g = np.asarray(g)
        assert g.dtype == w.dtype and g.shape == w.shape and g.tobytes() == w.tobytes()


def _tasks(graph, function):
    return [k for k, t in graph.items() if isinstance(t, tuple) and t and t[0] is function]


def test_one_task_computes_all_six_outputs_of_a_flow_and_chunk():
    flows = FLOWS + [(1.5, 0.6)]
    r = sdask.sweep(**CASES["rows"], flows=flows, chunk_points=CHUNK_POINTS["rows"])
    blocks = r.src_re.numblocks[1] * r.src_re.numblocks[2]  # 3 chunks of 16 points
    assert blocks == 3
    targets = [zarr.zeros(a.shape, chunks=a.chunksize, store=zarr.MemoryStore())
               for a in r.arrays()]
    stored = da.store(r.arrays(), targets, lock=False, compute=False)
    # The graphs dask runs: stored as da.store optimises it, computed as dask.compute does.
    store_graph = dict(stored.__dask_graph__())
    for graph, outputs in ((store_graph, store_graph[stored.key]),
                           (dict(dask.base.collections_to_dsk(r.arrays())),
                            [k for a in r.arrays() for k in dask.core.flatten(a.__dask_keys__())])):
        calls, reads = _tasks(graph, _graph.call_chunk), _tasks(graph, _graph.read_chunk)
        assert len(calls) == len(flows) * blocks and len(reads) == blocks
        deps = {k: dask.core.get_dependencies(graph, k) for k in graph}

        def ancestors(key):
            seen, todo = set(), [key]
            while todo:
                for d in deps[todo.pop()]:
                    if d not in seen:
                        seen.add(d)
                        todo.append(d)
            return seen

        calls = set(calls)
        for key in calls:
            # Each flow's task of a chunk hangs on that chunk's one read.
            assert len(ancestors(key) & set(reads)) == 1
        # Each chunk of each array, or each store of one, comes from one call,
        # and the outputs of a flow and chunk from the same one.
        by_call = {}
        for leaf in outputs:
            mine = ancestors(leaf) & calls
            assert len(mine) == 1, leaf
            by_call.setdefault(mine.pop(), []).append(leaf)
        assert len(by_call) == len(calls)
        assert {len(v) for v in by_call.values()} == {len(sdpminf.Result.names)}
    # A slice of one flow computes that flow alone, each chunk read once
    # (dask fuses a chunk's read and call into one task there).
    graph = dict(dask.base.collections_to_dsk([r.src_re[1], r.dd_im[1]]))
    assert _calls_in(graph.values(), _graph.call_chunk) == blocks
    assert _calls_in(graph.values(), _graph.read_chunk) == blocks
    # xarray stores the labelled arrays with one da.store as well.
    pytest.importorskip("xarray", reason="xarray is not installed (Debian package python3-xarray)")
    stored = r.to_xarray(split=True).to_zarr(zarr.MemoryStore(), compute=False)
    graph = dict(stored.__dask_graph__())
    assert _calls_in(graph.values(), _graph.call_chunk) == len(flows) * blocks
    assert _calls_in(graph.values(), _graph.read_chunk) == blocks


def _calls_in(tasks, function):
    """How many times the tasks, fused or not, call `function`."""
    return sum(_calls_in(t, function) + (t[0] is function) for t in tasks
               if isinstance(t, tuple) and t)


@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")
def test_outputs_still_held_are_never_written_again():
    # One chunk: dask hands back the task's own block, which the next flows'
    # tasks must not take for their outputs while it is held.
    case = CASES["rows"]
    r = sdask.sweep(**case, flows=FLOWS, chunk_points=48)
    want = _numpy_sweep(case, FLOWS)
    with dask.config.set(scheduler="sync"):
        held = [r.src_re[0].compute(), r.dd_im[0].compute()]
        later = dask.compute(*r.arrays())
        again = r.src_re[0].compute()
    assert held[0].tobytes() == want[0][0].tobytes()
    assert held[1].tobytes() == want[5][0].tobytes()
    assert_same_bits(later, want)
    assert again.tobytes() == want[0][0].tobytes()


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
    # Each chunk's read computes the panels from the one object they share.
    reads = [t for t in graph.values() if isinstance(t, tuple) and t[0] is _graph.read_chunk]
    assert len(reads) == 40 and len({id(t[4]) for t in reads}) == 1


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


@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")
def test_progress_bar(capsys, tmp_path):
    with dask.config.set(scheduler="threads"):
        sdask.sweep(**CASES["rows"], flows=FLOWS, chunk_points=16).to_zarr(
            tmp_path / "s.zarr", progress=True)
    assert "100%" in capsys.readouterr().out

