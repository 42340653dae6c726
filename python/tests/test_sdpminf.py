import ctypes
import os
import pathlib
import subprocess
import sys
import warnings

import numpy as np
import pytest

import sdpminf

from cases import call, make_case, same_bits


def direct_call(case):
    """The library itself, through ctypes, on the same arrays in the documented
    layout, with none of the package's code: the package must give its bits."""
    fn = ctypes.CDLL(sdpminf.load()._name).sdpminf_unsteady_subsonic
    fn.restype = None
    arrays = [np.ascontiguousarray(case[k]) for k in (
        "xc", "yc", "zc", "xp", "yp", "zp", "nxp", "xd", "yd", "zd",
        "src_steady", "dbl_steady", "dd_steady")]
    flow = np.array([case["K"], case["M"]])
    outs = [np.empty_like(arrays[10 if k < 4 else 12]) for k in range(6)]
    counts = [*arrays[0].shape, *arrays[3].shape, *arrays[7].shape]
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
    np.testing.assert_array_equal(r.src, r.src_re + 1j * r.src_im)
    np.testing.assert_array_equal(r.dd, r.dd_re + 1j * r.dd_im)


def _one_pair(xc, nxp, src, dbl, dd, K, M, **kw):
    """One receiving point at (xc, 0, 0) and one panel of each set at the origin."""
    c = lambda v: np.full((1, 1), float(v))  # noqa: E731
    m = lambda v: np.full((1, 1, 1, 1), float(v))  # noqa: E731
    z = c(0)
    return sdpminf.unsteady_subsonic(c(xc), z, z, z, z, z, c(nxp), z, z, z,
                                     m(src), m(dbl), m(dd), K=K, M=M, **kw)


def test_results_against_closed_form():
    # One pair along x: dx = R = 1, phi = -K*(1 - M) = -0.5.
    r = _one_pair(1.0, 0.0, 2.0, 0.0, 1.0, K=1.0, M=0.5)
    np.testing.assert_allclose(r.src[0, 0, 0, 0], 2 * np.exp(-0.5j), rtol=1e-15)
    np.testing.assert_allclose(r.dd[0, 0, 0, 0], (1 + 1j) * np.exp(-0.5j), rtol=1e-15)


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
            if len(bits) == 6:
                pairs.append(pytest.param(inputs, bits, id=name))
    return pairs


@pytest.mark.parametrize("inputs, bits", _worked_pairs())
def test_worked_pairs_to_the_bit(inputs, bits):
    # The same bits through the package as through every other host.
    *arrays, K, M = inputs
    shapes = [(1, 1)] * 10 + [(1, 1, 1, 1)] * 3
    r = sdpminf.unsteady_subsonic(*(np.full(s, v) for s, v in zip(shapes, arrays)), K=K, M=M)
    want = np.array(bits, dtype=np.uint64).view(np.float64)
    for got, w, name in zip(r.arrays(), want, sdpminf.Result.names):
        assert same_bits(got.ravel(), np.array([w])), name


def test_zero_wavenumber_and_coincident_points():
    # K = 0 gives the steady matrices back.
    case = make_case(np.random.default_rng(4), K=0.0, M=0.6)
    r = call(case)
    for got, want in ((r.src_re, "src_steady"), (r.dbl_re, "dbl_steady"), (r.dd_re, "dd_steady")):
        np.testing.assert_array_equal(got, case[want])
    for got in (r.src_im, r.dbl_im, r.dd_im):
        np.testing.assert_array_equal(got, 0.0)
    # A receiving point on the panels (R = 0): the steady real parts, and the
    # doublet's extra term -src * nxp * K * M = -2 * 0.5 * 3 * 0.25 alone.
    r = _one_pair(0.0, 0.5, 2.0, -1.0, 5.0, K=3.0, M=0.25)
    assert (r.src_re, r.src_im, r.dbl_re, r.dbl_im, r.dd_re, r.dd_im) == (2.0, 0.0, -1.0, -0.75, 5.0, 0.0)


def test_non_finite_values_pass_through():
    case = make_case(np.random.default_rng(2))
    case["xc"][1, 2] = np.nan
    case["dd_steady"][0, 0, 1, 1] = np.inf
    r = call(case)
    assert np.isnan(r.src_re[1, 2]).all() and np.isnan(r.dd_im[1, 2]).all()
    assert not np.isfinite(r.dd_re[0, 0, 1, 1])
    assert np.isfinite(r.src_re[0]).all()


@pytest.mark.parametrize("threads", [2, 3, 7, np.int64(4)])
def test_threads_give_the_same_bits(threads):
    case = make_case(np.random.default_rng(3), mc=5, nc=3, mp=6, np_=5, md=4, nd=3)
    one = call(case)
    many = call(case, threads=threads)
    for a, b in zip(one.arrays(), many.arrays()):
        assert same_bits(a, b)


def _bad(**changes):
    def apply(case):
        case.update({k: (v(case) if callable(v) else v) for k, v in changes.items()})
        return case
    return apply


def _out(case, **changes):
    shape_a, shape_b = case["src_steady"].shape, case["dd_steady"].shape
    out = sdpminf.Result.empty(shape_a, shape_b)
    for name, f in changes.items():
        setattr(out, name, f(getattr(out, name), case))
    return out


def _readonly(a, case):
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("spoil, out_changes, kw, error, words", [
    (_bad(xc=lambda c: c["xc"].astype(np.float32)), None, {}, TypeError, "xc: expected dtype float64"),
    (_bad(yp=lambda c: c["yp"].tolist()), None, {}, TypeError, "yp: expected a numpy.ndarray"),
    (_bad(zd=lambda c: c["zd"].astype(np.int64)), None, {}, TypeError, "zd: expected dtype float64"),
    (_bad(yc=lambda c: c["yc"][:, :-1]), None, {}, ValueError, "yc: expected shape"),
    (_bad(nxp=lambda c: c["nxp"].T), None, {}, ValueError, "nxp: expected shape"),
    (_bad(xp=lambda c: c["xp"].ravel()), None, {}, ValueError, "xp: expected a 2-D array"),
    (_bad(src_steady=lambda c: c["src_steady"][:, :, :, :-1]), None, {}, ValueError,
     "src_steady: expected shape"),
    (_bad(dd_steady=lambda c: c["dd_steady"][0]), None, {}, ValueError, "dd_steady: expected a 4-D"),
    (None, dict(src_re=_readonly), {}, ValueError, "out.src_re: is not writeable"),
    (None, dict(dbl_im=lambda a, c: np.empty(a.shape[::-1]).T), {}, ValueError,
     "out.dbl_im: is not C-contiguous"),
    (None, dict(dd_re=lambda a, c: c["dd_steady"]), {}, ValueError, "out.dd_re: overlaps the input dd_steady"),
    (None, dict(src_im=lambda a, c: np.empty(a.shape, dtype=np.float32)), {}, TypeError,
     "out.src_im: expected a float64"),
    (None, dict(dd_im=lambda a, c: np.empty((1, 1, 1, 1))), {}, ValueError, "out.dd_im: expected shape"),
    (None, None, dict(threads=0), ValueError, "threads: expected None \\(every core\\) or a whole number of at least 1"),
    (None, None, dict(threads=1.5), TypeError, "threads: expected None or a whole number"),
])
def test_validation_errors(spoil, out_changes, kw, error, words):
    case = make_case(np.random.default_rng(4))
    if spoil:
        case = spoil(case)
    if out_changes is not None:
        kw = dict(kw, out=_out(case, **out_changes))
    with pytest.raises(error, match=words):
        call(case, **kw)


def test_outputs_overlapping_each_other_are_rejected():
    case = make_case(np.random.default_rng(5))
    out = _out(case)
    out.src_im = out.src_re
    with pytest.raises(ValueError, match="out.src_im: overlaps out.src_re"):
        call(case, out=out)


def test_dimension_beyond_int32_is_rejected_before_any_copy():
    # A zero-stride view: 2^31 columns without the memory.
    big = np.lib.stride_tricks.as_strided(np.zeros(1), shape=(1, 2**31), strides=(0, 0))
    z = np.zeros((1, 1))
    steady = np.zeros((1, 1, 1, 1))
    with pytest.raises(ValueError, match="np = 2147483648 does not fit a 32-bit signed int"):
        sdpminf.unsteady_subsonic(z, z, z, big, big, big, big, z, z, z,
                                  np.lib.stride_tricks.as_strided(steady, shape=(1, 1, 1, 2**31),
                                                                  strides=(0, 0, 0, 0)),
                                  np.lib.stride_tricks.as_strided(steady, shape=(1, 1, 1, 2**31),
                                                                  strides=(0, 0, 0, 0)),
                                  steady, K=1.0, M=0.5)


def test_out_is_filled_in_place_and_reused():
    rng = np.random.default_rng(6)
    case = make_case(rng)
    out = _out(case)
    arrays = out.arrays()
    r = call(case, out=out)
    assert r is out and all(a is b for a, b in zip(r.arrays(), arrays))
    fresh = call(case)
    for a, b in zip(out.arrays(), fresh.arrays()):
        assert same_bits(a, b)
    case2 = make_case(rng, K=-3.0, M=0.8)
    call(case2, out=out)
    for a, b in zip(out.arrays(), call(case2).arrays()):
        assert same_bits(a, b)


def test_contiguous_inputs_are_not_copied_and_others_are_with_a_warning():
    case = make_case(np.random.default_rng(7))
    geometry = {k: v for k, v in case.items() if k not in ("K", "M")}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        c = sdpminf._Prepared([geometry[n] for n in sdpminf.INPUT_NAMES], stacklevel=2)
    for name, a in zip(["xc", "yc", "zc", "xp", "yp", "zp", "nxp", "xd", "yd", "zd",
                        "src_steady", "dbl_steady", "dd_steady"], c.inputs):
        assert a is geometry[name], name
    strided = dict(case)
    strided["xp"] = np.repeat(case["xp"], 2, axis=1)[:, ::2]
    assert not strided["xp"].flags.c_contiguous
    with pytest.warns(sdpminf.CopyWarning, match="xp is not C-contiguous"):
        r = call(strided)
    for a, b in zip(r.arrays(), call(case).arrays()):
        assert same_bits(a, b)


def test_sweep_yields_one_result_per_flow_and_can_reuse_out():
    case = make_case(np.random.default_rng(8))
    geometry = {k: v for k, v in case.items() if k not in ("K", "M")}
    flows = [(0.1, 0.3), (1.0, 0.5), (4.0, 0.85)]
    singles = [call(dict(geometry, K=K, M=M)) for K, M in flows]
    results = list(sdpminf.sweep(**geometry, flows=flows))
    assert len(results) == 3
    for got, want in zip(results, singles):
        for a, b in zip(got.arrays(), want.arrays()):
            assert same_bits(a, b)
    out = _out(case)
    for (K, M), r, want in zip(flows, sdpminf.sweep(**geometry, flows=flows, out=out), singles):
        assert r is out
        assert same_bits(r.dbl_im, want.dbl_im)


def test_load_names_the_places_it_looked(tmp_path):
    missing = tmp_path / "nothing_here.so"
    with pytest.raises(OSError, match="nothing_here.so"):
        sdpminf.load(missing)
    lib = sdpminf.load()
    assert lib.sdpminf_unsteady_subsonic.restype is None
    assert len(lib.sdpminf_unsteady_subsonic.argtypes) == 26


def test_wing_response_example_writes_a_png(tmp_path):
    pytest.importorskip("matplotlib")
    png = tmp_path / "wing.png"
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    subprocess.run([sys.executable, os.path.join(root, "examples", "wing_response.py"),
                    "--out", str(png)], check=True, env=dict(os.environ, MPLBACKEND="Agg"))
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
