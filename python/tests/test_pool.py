"""Threads: the split of the receiving points over the process's one pool."""

import os
import threading

import numpy as np
import pytest

import sdpminf
from sdpminf import _pool, _threads
from cases import CTRL_C, call, child_problem, geometry, make_case, run_python, same_results

CPUS = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


# Both pools: the native one (sdpminf_pool.so, beside the library the tests
# load) and the one on Python threads, used where that module is not found.
POOLS = ["native", "python"]
# The line a child script starts with to run on the Python threads' pool.
PYTHON_POOL = "\n    from sdpminf import _pool; _pool._native = False"


def pool_threads(pool):
    """The thread ids of a pool's workers: native threads or Python threads, by name."""
    if pool == "python":
        return {t.native_id for t in threading.enumerate() if t.name.startswith("sdpminf-")}
    tids = set()
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if f.read().startswith("sdpminf-"):
                    tids.add(int(tid))
        except OSError:
            pass
    return tids


@pytest.fixture(params=POOLS)
def pool(request, monkeypatch):
    """Each test on each pool; the native one must be found beside the library."""
    if request.param == "python":
        monkeypatch.setattr(_pool, "_native", False)
    elif _pool.native() is None:
        pytest.skip(f"no {_pool.POOL_NAME} beside {sdpminf.load()._name} or the package")
    return request.param


@pytest.fixture
def split_small_calls(monkeypatch, pool):
    """Lets even these small cases be split into blocks, recording over how many threads."""
    monkeypatch.setattr(_threads, "MIN_PAIRS_PER_THREAD", 1)
    monkeypatch.setattr(_threads, "MIN_PAIRS_PER_BLOCK", 1)
    counts = []
    real_run, real_native = _pool.run, _pool.run_native

    def run(fn, blocks, threads, *rest):
        counts.append(threads)
        real_run(fn, blocks, threads, *rest)

    def run_native(native, c, keep):
        if c.kind != _pool.KIND_INTERLEAVE and c.threads > 1:
            counts.append(c.threads)
        real_native(native, c, keep)

    monkeypatch.setattr(_pool, "run", run)
    monkeypatch.setattr(_pool, "run_native", run_native)
    return counts


def test_the_native_pool_is_the_one_beside_the_library_of_a_build_tree():
    beside = os.path.join(os.path.dirname(sdpminf.load()._name), _pool.POOL_NAME)
    if not os.path.isfile(beside):
        pytest.skip(f"no {beside}")
    assert _pool.native() is not None
    here = os.path.join(os.path.dirname(sdpminf.__file__), _pool.POOL_NAME)
    assert _pool.native().path in (here, beside)


def test_a_native_pool_built_for_other_slots_is_passed_over(monkeypatch):
    """One whose call is not the package's PoolCall would write elsewhere."""
    if _pool.native() is None:
        pytest.skip(f"no {_pool.POOL_NAME} beside {sdpminf.load()._name} or the package")
    monkeypatch.setattr(_pool, "LAYOUT", _pool.LAYOUT[:-1] + (_pool.LAYOUT[-1] + 1,))
    with pytest.warns(RuntimeWarning, match=r"built for calls of \d+ bytes .* Python's pool"):
        assert _pool._load_native() is False


@pytest.mark.parametrize("sizes", [
    dict(mc=5, nc=3, mp=6, np_=5, md=4, nd=3),
    dict(mc=1, nc=37, mp=6, np_=5, md=4, nd=3),   # an unstructured mesh as one row
    dict(mc=37, nc=1, mp=0, np_=5, md=4, nd=3),
    dict(mc=1, nc=9, mp=3, np_=2, md=0, nd=0),
])
@pytest.mark.parametrize("threads", [2, 3, 7, np.int64(4), 64])
@pytest.mark.parametrize("pin", [True, False])
def test_threads_split_receiving_points_with_the_same_bits(sizes, threads, pin, split_small_calls):
    case = make_case(np.random.default_rng(13), **sizes)
    one = call(case, threads=1)
    many = call(case, threads=threads, pin_threads=pin)
    nq = sizes["mc"] * sizes["nc"]
    assert split_small_calls == ([min(threads, nq, CPUS)] if min(threads, nq, CPUS) > 1 else [])
    assert same_results(many, one)
    # Complex outputs, filled by the same threads: the same bits.
    assert same_results(call(case, threads=threads, pin_threads=pin, complex=True), one)


def test_threads_beyond_the_cpus_are_not_started(split_small_calls, pool):
    case = make_case(np.random.default_rng(13), mc=20, nc=20, mp=1, np_=1, md=1, nd=1)
    want = call(case, threads=1)
    assert same_results(call(case, threads=10**9), want)
    assert split_small_calls == ([min(400, CPUS)] if CPUS > 1 else [])
    assert len(pool_threads(pool)) <= CPUS - 1


def test_default_threads_are_the_cores_this_process_may_use(split_small_calls):
    case = make_case(np.random.default_rng(14), mc=1, nc=400, mp=1, np_=1, md=1, nd=1)
    call(case)
    want = min(len(os.sched_getaffinity(0)), 400)
    assert split_small_calls == ([want] if want > 1 else [])


def test_one_pool_serves_every_call_and_sweep_step(split_small_calls, pool):
    case = make_case(np.random.default_rng(15), mc=4, nc=4)
    call(case, threads=4)
    workers = pool_threads(pool)
    for _ in sdpminf.sweep(**geometry(case), flows=[(0.5, 0.3)] * 5, threads=4):
        pass
    call(case, threads=3)
    assert pool_threads(pool) == workers
    assert len(workers) >= min(4, CPUS) - 1


def test_calls_from_many_threads_at_once_share_the_pool(split_small_calls):
    case = make_case(np.random.default_rng(16), mc=6, nc=5)
    want = call(case, threads=1)
    got, errors = [None] * 8, []

    def work(i):
        try:
            got[i] = call(dict(case), threads=3)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    ts = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert not errors
    assert all(same_results(r, want) for r in got)


PLACES = """
    import json, os, threading, time, numpy as np, sdpminf
    from sdpminf import _threads
    if os.environ.get("SDPMINF_LIBRARY"):
        sdpminf.load(os.environ["SDPMINF_LIBRARY"])
    _threads.MIN_PAIRS_PER_THREAD = _threads.MIN_PAIRS_PER_BLOCK = 1  # let a small case split
    cpus = sorted(os.sched_getaffinity(0))
    mine = set(cpus[1:4]) if len(cpus) > 3 else set(cpus)  # fewer than os.cpu_count()
    os.sched_setaffinity(0, mine)
    rng = np.random.default_rng(0)
    g = lambda *s: rng.uniform(-1, 1, s)
    args = [g(6, 7), g(6, 7), g(6, 7), g(3, 4), g(3, 4), g(3, 4), g(3, 4), g(2, 5), g(2, 5),
            g(2, 5), g(6, 7, 3, 4), g(6, 7, 3, 4), g(6, 7, 2, 5)]
    one = sdpminf.unsteady_subsonic(*args, K=1.5, M=0.4, threads=1)
    seen = []
    for pin in (True, False, None):
        for threads in (2, 3, 5, 64):
            r = sdpminf.unsteady_subsonic(*args, K=1.5, M=0.4, threads=threads, pin_threads=pin)
            same = all(np.array_equal(a.view(np.uint64), b.view(np.uint64))
                       for a, b in zip(r.arrays(), one.arrays()))
            named = {t.name: t.native_id for t in threading.enumerate()
                     if t.name.startswith("sdpminf-")}
            for tid in os.listdir("/proc/self/task"):
                with open(f"/proc/self/task/{tid}/comm") as f:
                    name = f.read().strip()
                if name.startswith("sdpminf-"):
                    named[name] = int(tid)
            used = [named[f"sdpminf-{k}"] for k in range(1, min(threads, len(mine)))]
            pinned = pin if pin is not None else os.environ.get("SDPMINF_PIN_THREADS") == "1"
            for _ in range(200):  # a worker the caller did not wait for may not have woken yet
                workers = [sorted(os.sched_getaffinity(t)) for t in used]
                if all((len(w) == 1) if pinned else (w == sorted(mine)) for w in workers):
                    break
                time.sleep(0.01)
            seen.append(dict(pin=pin, threads=threads, same=same, workers=workers,
                             caller=sorted(os.sched_getaffinity(0))))
    print(json.dumps(dict(mine=sorted(mine), seen=seen)))
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no thread placement here")
@pytest.mark.parametrize("setting, pinned_by_default", [(None, False), ("0", False), ("1", True)])
def test_placement_stays_inside_the_affinity_set_and_keeps_the_bits(setting, pinned_by_default,
                                                                     pool):
    import json

    env = {k: v for k, v in os.environ.items() if k != "SDPMINF_PIN_THREADS"}
    if setting is not None:
        env["SDPMINF_PIN_THREADS"] = setting
    p = run_python((PYTHON_POOL if pool == "python" else "") + PLACES, env=env)
    assert p.returncode == 0, p.stderr
    report = json.loads(p.stdout)
    mine = report["mine"]
    for s in report["seen"]:
        assert s["same"], s
        assert s["caller"] == mine, s  # the caller's thread is never pinned
        pinned = s["pin"] if s["pin"] is not None else pinned_by_default
        for w in s["workers"]:
            assert set(w) <= set(mine), s
        if pinned:
            assert all(len(w) == 1 for w in s["workers"]), s
            assert len({w[0] for w in s["workers"]}) == len(s["workers"]), s  # a CPU each
        else:
            assert all(w == mine for w in s["workers"]), s


INTERRUPTED = child_problem((40, 50), (40, 50)) + """
    threads = min(8, len(os.sched_getaffinity(0)))
    want = sdpminf.unsteady_subsonic(*args, K=0.5, M=0.3, threads=1)
    out = sdpminf.Result.empty(src.shape, dd.shape)
    if os.environ.get("COMPLEX_OUT"):
        from sdpminf import _slots  # a complex array per complex output, of its panel set
        out = sdpminf.Result.from_complex(*(np.empty(shape, complex) for shape in
                                            _slots.by_panel_set(src.shape, dd.shape, complex=True)))
    sdpminf.unsteady_subsonic(*args, K=0.5, M=0.3, out=out, threads=threads)  # the pool, started
""" + CTRL_C + """
    caught = False
    go.set()
    try:
        sdpminf.unsteady_subsonic(*args, K=3e6, M=0.3, out=out, threads=threads)
    except KeyboardInterrupt:
        caught = True
    left = [a.copy() for a in out.arrays()]  # what the interrupted call left
    stop.set()
    sender.join()
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the next call runs uninterrupted
    time.sleep(0.2)
    still = same(out.arrays(), left)
    sdpminf.unsteady_subsonic(*args, K=0.5, M=0.3, out=out, threads=threads)
    at_return = same(out.arrays(), want.arrays())
    time.sleep(0.3)
    print(caught, still, at_return, same(out.arrays(), want.arrays()))
"""


@pytest.mark.slow  # hundreds of interrupts, on both pools
@pytest.mark.skipif(CPUS < 2, reason="needs two CPUs")
@pytest.mark.parametrize("pin, complex_out", [("1", ""), ("0", ""), ("0", "1")])
def test_an_interrupted_call_leaves_no_worker_writing(pin, complex_out, pool):
    # Ctrl-C lands while the caller runs a block and again while it waits for
    # the workers; the next call into the same arrays must be exact, when it
    # returns and after.
    p = run_python((PYTHON_POOL if pool == "python" else "") + INTERRUPTED,
                   env=dict(os.environ, SDPMINF_PIN_THREADS=pin, COMPLEX_OUT=complex_out))
    assert p.returncode == 0, p.stderr
    # Interrupted, unchanged after it raised, exact at the next call's return and after.
    assert p.stdout.split() == ["True"] * 4, p.stdout


ESCAPED = child_problem((40, 50), (40, 50)) + """
    from sdpminf import _pool
    threads = min(8, len(os.sched_getaffinity(0)))
    out = sdpminf.Result.empty(src.shape, dd.shape)
    want = {n: sdpminf.unsteady_subsonic(*args, K=0.5, M=0.3, threads=1) for n in (1, threads)}
    drain, finish = _pool._Job.drain, _pool._Job.finish

    def escaping_drain(job):  # Ctrl-C in the caller's share, after one block
        args = job.take()
        job.fn(*args)
        raise KeyboardInterrupt

    def escaping_finish(job):  # and again before the wait began: the wait is skipped
        _pool._Job.finish = finish
        raise KeyboardInterrupt

    seen = []
    for n in (threads, 1):  # the next call threaded, and one on the caller alone
        sdpminf.unsteady_subsonic(*args, K=0.5, M=0.3, out=out, threads=threads)  # pool started
        _pool._Job.drain, _pool._Job.finish = escaping_drain, escaping_finish
        try:
            sdpminf.unsteady_subsonic(*args, K=3e6, M=0.3, out=out, threads=threads)
        except KeyboardInterrupt:
            pass
        _pool._Job.drain = drain
        sdpminf.unsteady_subsonic(*args, K=0.5, M=0.3, out=out, threads=n)
        at_return = same(out.arrays(), want[n].arrays())
        time.sleep(0.3)
        seen += [at_return, same(out.arrays(), want[n].arrays())]
    print(*seen)
"""


NATIVE_ESCAPED = child_problem((40, 50), (40, 50)) + """
    from sdpminf import _pool
    threads = min(8, len(os.sched_getaffinity(0)))
    out = sdpminf.Result.empty(src.shape, dd.shape)
    want = {n: sdpminf.unsteady_subsonic(*args, K=0.5, M=0.3, threads=1) for n in (1, threads)}
    native = _pool.native()
    wait, finish = native.wait, _pool._NativeJob.finish

    def escaping_wait(at):  # Ctrl-C seen between two of the caller's waits
        native.wait = wait
        raise KeyboardInterrupt

    def escaping_finish(job):  # and again before the wait for the workers began
        _pool._NativeJob.finish = finish
        raise KeyboardInterrupt

    seen = []
    for n in (threads, 1):  # the next call threaded, and one on the caller alone
        sdpminf.unsteady_subsonic(*args, K=0.5, M=0.3, out=out, threads=threads)  # pool started
        native.wait, _pool._NativeJob.finish = escaping_wait, escaping_finish
        try:
            sdpminf.unsteady_subsonic(*args, K=3e6, M=0.3, out=out, threads=threads)
        except KeyboardInterrupt:
            pass
        left = _pool._local.unfinished is not None  # the call ended with workers running
        sdpminf.unsteady_subsonic(*args, K=0.5, M=0.3, out=out, threads=n)
        at_return = same(out.arrays(), want[n].arrays())
        time.sleep(0.3)
        seen += [left, at_return, same(out.arrays(), want[n].arrays())]
    print(*seen)
"""


@pytest.mark.slow
@pytest.mark.skipif(CPUS < 2, reason="needs two CPUs")
def test_a_call_after_an_interrupt_that_skipped_the_wait_is_exact(pool):
    # The one window left: a Ctrl-C between the caller's share and its wait
    # ends the call with workers still taking blocks. The next call of that
    # thread, threaded or not, must stop them first and be exact.
    if pool == "native":
        p = run_python(NATIVE_ESCAPED)
        assert p.returncode == 0, p.stderr
        assert p.stdout.split() == ["True"] * 6, p.stdout
        return
    p = run_python(PYTHON_POOL + ESCAPED)
    assert p.returncode == 0, p.stderr
    assert p.stdout.split() == ["True"] * 4, p.stdout


FORK_DURING_CALLS = child_problem((30, 20), (20, 20)) + """
    threads = min(4, len(os.sched_getaffinity(0)))
    want = sdpminf.unsteady_subsonic(*args, K=0.5, M=0.3, threads=1)
    busy, stop = threading.Event(), threading.Event()

    def calls():  # another thread keeps the pool's workers busy through every fork
        while not stop.is_set():
            sdpminf.unsteady_subsonic(*args, K=0.5, M=0.3, threads=threads)
            busy.set()

    t = threading.Thread(target=calls)
    t.start()
    busy.wait()
    codes = []
    for _ in range(5):
        pid = os.fork()
        if pid == 0:
            r = sdpminf.unsteady_subsonic(*args, K=0.5, M=0.3, threads=threads)
            c = sdpminf.unsteady_subsonic(*args, K=0.5, M=0.3, threads=threads, complex=True)
            os._exit(0 if same(r.arrays(), want.arrays()) and same(
                [np.ascontiguousarray(a) for a in c.arrays()], want.arrays()) else 1)
        for _ in range(3000):  # a child whose pool kept the parent's state would hang
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                codes.append(os.waitstatus_to_exitcode(status))
                break
            time.sleep(0.01)
        else:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            codes.append("hung")
    stop.set()
    t.join()
    print(*codes)
"""


@pytest.mark.skipif(not hasattr(os, "fork") or CPUS < 2, reason="needs fork and two CPUs")
def test_a_child_forked_during_threaded_calls_has_a_pool_of_its_own(pool):
    p = run_python((PYTHON_POOL if pool == "python" else "") + FORK_DURING_CALLS)
    assert p.returncode == 0, p.stderr
    assert p.stdout.split() == ["0"] * 5, p.stdout


def test_a_pool_file_cut_short_is_not_loaded(tmp_path, monkeypatch):
    """A damaged sdpminf_pool.so is passed over (the calls run on Python threads),
    never handed to dlopen, which would crash the interpreter."""
    found = _pool.native()
    if found is None:
        pytest.skip("no native pool here")
    with open(found.path, "rb") as f:
        head = f.read(4096)
    cut = tmp_path / _pool.POOL_NAME
    cut.write_bytes(head)
    monkeypatch.setattr(_pool, "__file__", str(tmp_path / "_pool.py"))
    from sdpminf import _library

    monkeypatch.setattr(_library, "load", lambda: type("L", (), {"_name": str(cut)})())
    assert _pool._load_native() is False
