"""Threads: the split of the receiving points over the process's one pool."""

import os
import threading

import numpy as np
import pytest

import sdpminf
from sdpminf import _call, _pool
from cases import call, geometry, make_case, same_results


@pytest.fixture
def split_small_calls(monkeypatch):
    """Lets even these small cases be split into blocks, recording over how many threads."""
    monkeypatch.setattr(_call, "MIN_PAIRS_PER_THREAD", 1)
    monkeypatch.setattr(_call, "MIN_PAIRS_PER_BLOCK", 1)
    counts = []
    real_run = _pool.run

    def run(fn, blocks, threads, keep):
        counts.append(threads)
        real_run(fn, blocks, threads, keep)

    monkeypatch.setattr(_pool, "run", run)
    return counts


@pytest.mark.parametrize("sizes", [
    dict(mc=5, nc=3, mp=6, np_=5, md=4, nd=3),
    dict(mc=1, nc=37, mp=6, np_=5, md=4, nd=3),   # an unstructured mesh as one row
    dict(mc=37, nc=1, mp=0, np_=5, md=4, nd=3),
    dict(mc=1, nc=9, mp=3, np_=2, md=0, nd=0),
])
@pytest.mark.parametrize("threads", [2, 3, 7, np.int64(4), 64])
def test_threads_split_receiving_points_with_the_same_bits(sizes, threads, split_small_calls):
    case = make_case(np.random.default_rng(13), **sizes)
    one = call(case, threads=1)
    many = call(case, threads=threads)
    nq = sizes["mc"] * sizes["nc"]
    assert split_small_calls == [min(threads, nq)]
    assert same_results(many, one)


def test_default_threads_are_the_cores_this_process_may_use(split_small_calls):
    case = make_case(np.random.default_rng(14), mc=1, nc=400, mp=1, np_=1, md=1, nd=1)
    call(case)
    want = min(len(os.sched_getaffinity(0)), 400)
    assert split_small_calls == ([want] if want > 1 else [])


def test_one_pool_serves_every_call_and_sweep_step(split_small_calls):
    case = make_case(np.random.default_rng(15), mc=4, nc=4)
    call(case, threads=4)
    workers = {t for t in threading.enumerate() if t.name.startswith("sdpminf-")}
    for _ in sdpminf.sweep(**geometry(case), flows=[(0.5, 0.3)] * 5, threads=4):
        pass
    call(case, threads=3)
    assert {t for t in threading.enumerate() if t.name.startswith("sdpminf-")} == workers
    assert len(workers) >= 3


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
