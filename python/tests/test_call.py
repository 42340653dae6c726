"""One call: the library's bits through the package, shapes, out=, and copies of inputs."""

import ctypes
import os
import pathlib
import warnings

import numpy as np
import pytest

import sdpminf
from sdpminf import _slots
from cases import (INPUT_NAMES, call, in_child, make_case, misaligned, same_bits, same_results,
                   zero_stride)


def direct_call(case):
    """The library itself, through ctypes, on the same arrays in the documented
    layout, with none of the package's code: the package must give its bits."""
    fn = ctypes.CDLL(sdpminf.load()._name).sdpminf_unsteady_subsonic
    fn.restype = None
    arrays = [np.ascontiguousarray(case[k]) for k in INPUT_NAMES]
    flow = np.array([case["K"], case["M"]])
    outs = [np.empty_like(case[_slots.inputs_of(o.panel_set, _slots.PAIR)[0]])
            for o in _slots.OUTPUTS]
    counts = [n for grid in _slots.GRIDS for n in case[_slots.inputs_of(grid)[0]].shape]
    ptr = lambda a: ctypes.c_void_p(a.ctypes.data)  # noqa: E731
    fn(*map(ptr, arrays), ptr(flow), *map(ctypes.c_int, counts), *map(ptr, outs))
    return outs


@pytest.mark.parametrize("sizes", [
    dict(mc=3, nc=5, mp=4, np_=7, md=2, nd=9),
    dict(mc=1, nc=1, mp=1, np_=1, md=1, nd=1),
    dict(mc=2, nc=3, mp=0, np_=5, md=3, nd=3),   # no source-and-doublet panels
    dict(mc=4, nc=1, mp=3, np_=3, md=2, nd=0),   # no doublet-only panels
])
def test_results_are_the_librarys_bits(sizes):
    case = make_case(np.random.default_rng(1), **sizes)
    r = call(case)
    for got, want, name in zip(r.arrays(), direct_call(case), sdpminf.Result.names):
        assert same_bits(got, want), name


def _worked_pairs():
    """The pairs of tests/worked_pairs.txt, the table the C, C++ and Fortran
    tests read too: name, the 13 inputs then K and M, the outputs' bits."""
    path = pathlib.Path(__file__).resolve().parents[2] / "tests" / "worked_pairs.txt"
    pairs, name, inputs, bits = [], None, None, []
    for line in path.read_text().splitlines():
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        if words[0] == "pair":
            name, bits = words[1], []
        elif words[0] == "in":
            inputs = [float(w) for w in words[1:]]
        else:
            bits.append(int(words[1], 16))
            if len(bits) == len(sdpminf.Result.names):
                pairs.append(pytest.param(inputs, bits, id=name))
    return pairs


@pytest.mark.parametrize("inputs, bits", _worked_pairs())
def test_worked_pairs_to_the_bit(inputs, bits):
    # The same bits through the package as through every other host.
    *arrays, K, M = inputs
    shapes = [(1, 1, 1, 1) if i.kind == _slots.PAIR else (1, 1) for i in _slots.INPUTS]
    r = sdpminf.unsteady_subsonic(*(np.full(s, v) for s, v in zip(shapes, arrays)), K=K, M=M)
    want = np.array(bits, dtype=np.uint64).view(np.float64)
    for got, w, name in zip(r.arrays(), want, sdpminf.Result.names):
        assert same_bits(got.ravel(), np.array([w])), name


def test_non_finite_values_pass_through():
    case = make_case(np.random.default_rng(2))
    case["xc"][1, 2] = np.nan
    case["dd_steady"][0, 0, 1, 1] = np.inf
    r = call(case)
    assert np.isnan(r.src_re[1, 2]).all() and np.isnan(r.dd_im[1, 2]).all()
    assert not np.isfinite(r.dd_re[0, 0, 1, 1])
    assert np.isfinite(r.src_re[0]).all()


def test_2d_steady_matrices_give_2d_outputs_with_the_same_bits():
    case = make_case(np.random.default_rng(9))
    four = call(case)
    flat = {k: (v.reshape(15, -1) if k.endswith("_steady") else v) for k, v in case.items()}
    two = call(flat)
    assert two.src_re.shape == (15, 28) and two.dd_im.shape == (15, 18)
    for a, b in zip(two.arrays(), four.arrays()):
        assert same_bits(a, b.reshape(a.shape))
    out = sdpminf.Result.empty((15, 28), (15, 18))
    assert call(flat, out=out) is out and same_results(out, two)


@pytest.mark.parametrize("empty, names", [
    ("b", _slots.inputs_of(_slots.DOUBLET_ONLY)),
    ("a", _slots.inputs_of(_slots.SOURCE_DOUBLET)),
])
@pytest.mark.parametrize("two_d", [False, True])
def test_none_means_an_empty_panel_set(empty, names, two_d):
    rng = np.random.default_rng(11)
    sizes = dict(md=0, nd=0) if empty == "b" else dict(mp=0, np_=0)
    zero_size = make_case(rng, **sizes)
    if two_d:
        nq = zero_size["xc"].size
        zero_size = {k: (v.reshape(nq, -1) if k.endswith("_steady") else v)
                     for k, v in zero_size.items()}
    assert same_results(call(dict(zero_size, **{n: None for n in names})), call(zero_size))


def test_out_is_filled_in_place_and_reused():
    rng = np.random.default_rng(6)
    case = make_case(rng)
    out = sdpminf.Result.empty(case["src_steady"].shape, case["dd_steady"].shape)
    arrays = out.arrays()
    r = call(case, out=out)
    assert r is out and all(a is b for a, b in zip(r.arrays(), arrays))
    assert same_results(out, call(case))
    case2 = make_case(rng, K=-3.0, M=0.8)
    call(case2, out=out)
    assert same_results(out, call(case2))


def _strided(a):
    return np.repeat(a, 2, axis=-1)[..., ::2]


@pytest.mark.parametrize("name, bend, why", [
    ("xp", _strided, "not C-contiguous"),
    ("dd_steady", _strided, "not C-contiguous"),
    *((n, misaligned, "not aligned") for n in ("xc", "nxp", "zd", "dbl_steady")),
])
def test_inputs_in_place_unless_strided_or_misaligned_then_copied_with_a_warning(name, bend, why):
    case = make_case(np.random.default_rng(7))
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a copy warns: none here
        want = call(case)
    bent = dict(case, **{name: bend(case[name])})
    with pytest.warns(sdpminf.CopyWarning, match=f"{name} is {why}"):
        got = call(bent)
    assert same_results(got, want)


def _limited(fn, gib=4):
    """fn with the address space capped, so that a copy it should not make fails
    at once instead of filling the machine's memory."""
    def run():
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (gib << 30, gib << 30))
        fn()
    return run


def _memory_gib():
    with open("/proc/meminfo") as f:
        info = dict(line.split(":") for line in f)
    return sum(int(info.get(k, "0 kB").split()[0]) for k in ("MemAvailable", "SwapFree")) / 2**20


POINTS = (1, 2**31 - 1)  # 16 GiB a copy


@pytest.mark.skipif(not hasattr(os, "fork") or not os.path.exists("/proc/meminfo"),
                    reason="needs fork and /proc/meminfo")
def test_zero_stride_inputs_with_nothing_to_compute_are_not_copied():
    def run():
        pts = zero_stride(POINTS)
        r = sdpminf.unsteady_subsonic(pts, pts, pts, None, None, None, None, None, None, None,
                                      None, None, None, K=1.0, M=0.5)
        assert r.src_re.shape == POINTS + (0, 0) and r.dd_im.size == 0
    assert in_child(_limited(run)) == ("ok", None)


@pytest.mark.skipif(not hasattr(os, "fork") or not os.path.exists("/proc/meminfo"),
                    reason="needs fork and /proc/meminfo")
@pytest.mark.skipif(os.path.exists("/proc/meminfo") and _memory_gib() > 64,
                    reason="the copies would fit this machine's memory")
def test_copies_beyond_the_memory_left_are_refused_naming_the_array():
    def run():
        pts = zero_stride(POINTS)
        one = np.zeros((1, 1))
        steady = zero_stride(POINTS + (1, 1))
        sdpminf.unsteady_subsonic(pts, pts, pts, one, one, one, one, None, None, None,
                                  steady, steady, None, K=1.0, M=0.5)
    how, what = in_child(_limited(run))
    assert how == "raised" and what.startswith("MemoryError: "), (how, what)
    name = what.split()[1].rstrip(":")
    assert name in ("xc", "yc", "zc", "src_steady", "dbl_steady"), what
    assert "GiB" in what and "available" in what, what


def test_a_new_result_beyond_the_memory_left_is_refused(monkeypatch):
    from sdpminf import _system
    monkeypatch.setattr(_system, "available_memory", lambda: 200 << 20)  # 200 MiB left
    z = lambda *s: np.zeros(s)  # noqa: E731  (calloc: no page is touched)
    pts, panels, steady = z(100, 100), z(1, 1000), z(100, 100, 1, 1000)  # 80 MB an output
    source_doublet = dict(_slots.OUTPUT_GROUPS)[_slots.SOURCE_DOUBLET]
    need = 8 * 10**7 * len(source_doublet) / 2**30
    message = (f"out: the new result's {_slots.listed(source_doublet)} needs {need:.1f} GiB "
               ".* 0.2 GiB of memory is available")
    with pytest.raises(MemoryError, match=message):
        sdpminf.unsteady_subsonic(pts, pts, pts, panels, panels, panels, panels, None, None, None,
                                  steady, steady, None, K=1.0, M=0.5)
    out = sdpminf.Result.empty((100, 100, 1, 1), (100, 100, 0, 0))  # no new result: no check
    sdpminf.unsteady_subsonic(pts, pts, pts, z(1, 1), z(1, 1), z(1, 1), z(1, 1), None, None, None,
                              z(100, 100, 1, 1), z(100, 100, 1, 1), None, K=1.0, M=0.5, out=out)
