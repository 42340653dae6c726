"""Argument checks: every bad argument raises TypeError or ValueError naming it,
before anything runs; random bad arguments through every entry point never
crash the interpreter."""

import fractions
import itertools
import os
import re
import signal
import warnings

import numpy as np
import pytest

import sdpminf
from cases import (INPUT_NAMES, call, geometry, in_child, make_case, misaligned, same_results,
                   zero_stride)


def _set(**changes):
    def apply(case):
        case.update({k: (v(case) if callable(v) else v) for k, v in changes.items()})
        return case
    return apply


def _out(case, **changes):
    out = sdpminf.Result.empty(case["src_steady"].shape, case["dd_steady"].shape)
    for name, f in changes.items():
        setattr(out, name, f(getattr(out, name), case))
    return out


def _readonly(a, case):
    a.flags.writeable = False
    return a


def _flat(c):
    return {k: (v.reshape(15, -1) if k.endswith("_steady") else v) for k, v in c.items()}


# --------------------------------------------------------------- arrays and out=

@pytest.mark.parametrize("spoil, out_changes, kw, error, words", [
    (_set(xc=lambda c: c["xc"].astype(np.float32)), None, {}, TypeError, "xc: expected dtype float64"),
    (_set(yp=lambda c: c["yp"].tolist()), None, {}, TypeError, "yp: expected a numpy.ndarray"),
    (_set(zd=lambda c: c["zd"].astype(np.int64)), None, {}, TypeError, "zd: expected dtype float64"),
    (_set(yc=lambda c: c["yc"][:, :-1]), None, {}, ValueError, "yc: expected shape"),
    (_set(nxp=lambda c: c["nxp"].T), None, {}, ValueError, "nxp: expected shape"),
    (_set(xp=lambda c: c["xp"].ravel()), None, {}, ValueError, "xp: expected a 2-D array"),
    (_set(src_steady=lambda c: c["src_steady"][:, :, :, :-1]), None, {}, ValueError,
     "src_steady: expected shape"),
    (_set(dd_steady=lambda c: c["dd_steady"][0]), None, {}, ValueError, "dd_steady: expected a 4-D"),
    (_set(dbl_steady=lambda c: c["dbl_steady"].reshape(15, 28)), None, {}, ValueError,
     r"dbl_steady: expected shape \(3, 5, 4, 7\) like src_steady"),
    (_set(dd_steady=lambda c: c["dd_steady"].reshape(15, 3, 6)), None, {}, ValueError,
     "dd_steady: expected a 4-D .* or 2-D .* array"),
    (_set(src_steady=lambda c: c["src_steady"].reshape(28, 15)), None, {}, ValueError,
     r"src_steady: expected shape \(3, 5, 4, 7\) or \(15, 28\)"),
    (_set(xd=None), None, {}, TypeError, "xd: None stands for an empty panel set"),
    (_set(nxp=None), None, {}, TypeError, "nxp: None stands for an empty panel set"),
    *((_set(**{n: lambda c, n=n: np.ma.masked_less(c[n], 0.0)}), None, {}, TypeError,
       f"{n}: masked arrays are not accepted") for n in ("yc", "xp", "src_steady", "dd_steady")),
    (None, dict(src_re=_readonly), {}, ValueError, "out.src_re: is not writeable"),
    (None, dict(dbl_im=lambda a, c: np.empty(a.shape[::-1]).T), {}, ValueError,
     "out.dbl_im: is not C-contiguous"),
    (None, dict(dd_im=lambda a, c: misaligned(a)), {}, ValueError, "out.dd_im: is not aligned"),
    (None, dict(dd_re=lambda a, c: c["dd_steady"]), {}, ValueError,
     "out.dd_re: overlaps the input dd_steady"),
    (None, dict(src_im=lambda a, c: None), {}, TypeError, "out.src_im: expected a float64"),
    (None, dict(src_im=lambda a, c: np.empty(a.shape, dtype=np.float32)), {}, TypeError,
     "out.src_im: expected a float64"),
    (None, dict(dd_im=lambda a, c: np.empty((1, 1, 1, 1))), {}, ValueError, "out.dd_im: expected shape"),
    (_flat, None, dict(out=True), ValueError, r"out.src_re: expected shape \(15, 28\)"),
    (None, None, dict(out="result"), TypeError, "out: expected a sdpminf.Result"),
])
def test_bad_arrays_are_named(spoil, out_changes, kw, error, words):
    case = make_case(np.random.default_rng(4))
    if kw.get("out") is True:
        kw = dict(kw, out=_out(case))  # a 4-D result for 2-D steady matrices
    if spoil:
        case = spoil(case)
    if out_changes is not None:
        kw = dict(kw, out=_out(case, **out_changes))
    with pytest.raises(error, match=words):
        call(case, **kw)


def _sharing(a, b, shift):
    """a and b as views of one buffer, b starting `shift` elements after a."""
    buf = np.empty(max(a.size, shift + b.size))
    return buf[:a.size].reshape(a.shape), buf[shift:shift + b.size].reshape(b.shape)


@pytest.mark.parametrize("first, second, shift", [
    ("src_re", "src_im", 0),     # the same array twice
    ("dd_re", "dd_im", 5),       # two views that share part of their memory
    ("src_re", "dd_im", 1),      # of different shapes
])
def test_outputs_overlapping_each_other_are_rejected(first, second, shift):
    case = make_case(np.random.default_rng(5))
    out = _out(case)
    a, b = _sharing(getattr(out, first), getattr(out, second), shift)
    setattr(out, first, a)
    setattr(out, second, b)
    with pytest.raises(ValueError, match=f"out.{second}: overlaps out.{first}"):
        call(case, out=out)


def test_sizes_beyond_the_32_bit_index_are_rejected_before_any_copy():
    # Zero-stride views: the sizes without the memory.
    z = np.zeros((1, 1))
    wide, steady = zero_stride((1, 2**31)), zero_stride((1, 1, 1, 2**31))
    with pytest.raises(ValueError, match="np = 2147483648 does not fit a 32-bit signed int"):
        sdpminf.unsteady_subsonic(z, z, z, wide, wide, wide, wide, None, None, None,
                                  steady, steady, None, K=1.0, M=0.5)
    # Each count fits; the matrix does not.
    pts, big = zero_stride((1, 2**16)), zero_stride((2**16, 2**16))
    with pytest.raises(ValueError, match="src_steady: 4294967296 .* more than the library can index"):
        sdpminf.unsteady_subsonic(pts, pts, pts, pts, pts, pts, pts, None, None, None,
                                  big, big, None, K=1.0, M=0.5)


# --------------------------------------------------------------- K, M, flows and options

@pytest.mark.parametrize("value", ["0.7", np.array([0.7]), np.complex128(0.7 + 2j), None, 1 + 2j,
                                   "abc", [0.7], True, np.bool_(False), np.array(1 + 0j),
                                   np.ma.masked_array(0.7)])
@pytest.mark.parametrize("name", ["K", "M"])
def test_flow_parameters_must_be_real_numbers(name, value):
    case = make_case(np.random.default_rng(3))
    case[name] = value
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no ComplexWarning on the way
        with pytest.raises(TypeError, match=f"^{name}: expected a real number"):
            call(case)


@pytest.mark.parametrize("value", [0.7, 1, np.float32(0.5), np.float64(-2.0), np.int64(3),
                                   np.array(0.25), np.array(2, dtype=np.int32),
                                   fractions.Fraction(1, 4)])
def test_real_flow_parameters_are_accepted_as_their_float(value):
    case = make_case(np.random.default_rng(3), mc=2, nc=2, mp=2, np_=2, md=1, nd=3)
    assert same_results(call(dict(case, K=value)), call(dict(case, K=float(value))))


def _entry(entry, case, flow):
    """Calls `entry` on `case` with `flow` as its (K, M), or as flows[1] of a sweep."""
    if entry.startswith("dask"):
        pytest.importorskip("dask")
        import sdpminf.dask as front
    else:
        front = sdpminf
    if entry.endswith("sweep"):
        return front.sweep(**geometry(case), flows=[(0.5, 0.3), flow])
    return front.unsteady_subsonic(**geometry(case), K=flow[0], M=flow[1])


@pytest.mark.parametrize("entry", ["call", "sweep", "dask call", "dask sweep"])
@pytest.mark.parametrize("flow, words", [
    ((0.5, 1.0), "M: 1.0 is not subsonic; the method needs |M| < 1"),
    ((0.5, -1.0), "M: -1.0 is not subsonic"),
    ((0.5, 1.2), "M: 1.2 is not subsonic"),
    ((0.5, np.inf), "M: inf is not finite"),
    ((0.5, np.nan), "M: nan is not finite"),
    ((np.nan, 0.5), "K: nan is not finite"),
    ((-np.inf, 0.5), "K: -inf is not finite"),
])
def test_only_finite_subsonic_flows_are_computed(entry, flow, words):
    case = make_case(np.random.default_rng(3))
    where = r"^flows\[1\] " if entry.endswith("sweep") else "^"
    with pytest.raises(ValueError, match=where + re.escape(words)):
        _entry(entry, case, flow)


def test_a_mach_and_reduced_frequency_given_as_a_flow_is_refused_where_it_can_be():
    # itertools.product(machs, ks) gives (M, k) pairs: as (K, M), a k of 1 or
    # more is a Mach number the method refuses, and the message says why.
    case = geometry(make_case(np.random.default_rng(3)))
    with pytest.raises(ValueError, match=r"flows\[1\] M: 1.5 is not subsonic.*\(Mach, k\) pair"):
        sdpminf.sweep(**case, flows=itertools.product([0.5, 0.8], [0.3, 1.5]))
    # Valid numbers both ways round cannot be told apart: only flutter_grid and
    # flutter_pairs, which take (Mach, k) by name, avoid the swap.
    assert len(sdpminf.sweep(**case, flows=itertools.product([0.5], [0.3]))) == 1


@pytest.mark.parametrize("entry", ["call", "dask call"])
@pytest.mark.parametrize("kw, words", [
    (dict(k=0.5, M=0.3), "^k: the routine takes K, the wavenumber"),
    (dict(K=0.5, M=0.3, k=0.5), "^k: the routine takes K"),
    (dict(K=0.5, m=0.3), "^m: the Mach number is M"),
    (dict(M=0.3), "^missing the flow's K"),
    (dict(K=0.5), "^missing the flow's M"),
])
def test_a_flow_named_wrongly_is_named(entry, kw, words):
    case = geometry(make_case(np.random.default_rng(3)))
    if entry == "dask call":
        pytest.importorskip("dask")
        import sdpminf.dask as front
    else:
        front = sdpminf
    with pytest.raises(TypeError, match=words):
        front.unsteady_subsonic(**case, **kw)


def test_a_huge_integer_flow_parameter_is_a_value_error():
    with pytest.raises(ValueError, match="M: an integer of 1025 bits is too large"):
        call(dict(make_case(np.random.default_rng(3)), M=2**1024))


@pytest.mark.parametrize("flows, error, words", [
    (["12"], TypeError, r"flows\[0\]: expected a \(K, M\) pair"),
    ([(1, 2, 3)], ValueError, r"flows\[0\]: expected a \(K, M\) pair, got 3 values"),
    ([0.5], TypeError, r"flows\[0\]: expected a \(K, M\) pair"),
    (None, TypeError, "flows: expected a sequence"),
    ("0.5 0.3", TypeError, "flows: expected a sequence"),
    (0.5, TypeError, "flows: expected a sequence"),
    ([(0.5, 0.3), (0.5, None)], TypeError, r"flows\[1\] M: expected a real number"),
    ([(0.5, 0.3), (1, 0.3), (2j, 0.3)], TypeError, r"flows\[2\] K: expected a real number"),
    ([{0.5: 0.3}], TypeError, r"flows\[0\]"),
    (np.zeros((2, 3)), ValueError, r"flows\[0\]: expected a \(K, M\) pair, got 3 values"),
])
def test_bad_flows_are_named_with_their_index(flows, error, words):
    case = geometry(make_case(np.random.default_rng(4)))
    with pytest.raises(error, match=words):
        sdpminf.sweep(**case, flows=flows)


@pytest.mark.parametrize("entry", ["call", "sweep"])
@pytest.mark.parametrize("kw, error, words", [
    (dict(threads=True), TypeError, "threads: expected None or a whole number, got a bool"),
    (dict(threads=np.bool_(True)), TypeError, "threads: .* got a bool"),
    (dict(threads=0), ValueError, r"threads: expected None \(every core\) or a whole number of "
                                  "at least 1"),
    (dict(threads=-1), ValueError, "at least 1"),
    (dict(threads=1.5), TypeError, "threads: expected None or a whole number"),
    (dict(threads=np.float64(2.0)), TypeError, "threads: expected None or a whole number"),
    (dict(threads="4"), TypeError, "threads: expected None or a whole number"),
    (dict(thread=2), TypeError, "unexpected keyword argument 'thread'"),
])
def test_bad_options_are_named(entry, kw, error, words):
    case = make_case(np.random.default_rng(8))
    with pytest.raises(error, match=words):
        if entry == "call":
            call(case, **kw)
        else:
            sdpminf.sweep(**geometry(case), flows=[(0.5, 0.3)], **kw)


def test_progress_is_an_option_of_sweeps_only():
    case = make_case(np.random.default_rng(8))
    with pytest.raises(TypeError, match="progress: expected True or False"):
        sdpminf.sweep(**geometry(case), flows=[], progress="yes")
    with pytest.raises(TypeError, match="unexpected keyword argument 'progress'"):
        call(case, progress=True)


# --------------------------------------------------------------- random bad arguments

CASES_PER_ENTRY = 150


def huge(a):
    """A zero-stride view of a with its last dimension beyond a 32-bit int."""
    return zero_stride(a.shape[:-1] + (2**31,))


# Each makes an array argument wrong: a different type, dtype or shape.
ARRAY_SPOILERS = [
    lambda a, c: a.astype(np.float32),
    lambda a, c: a.astype(np.int64),
    lambda a, c: a.astype(np.complex128),
    lambda a, c: a.astype(">f8"),
    lambda a, c: a.astype(object),
    lambda a, c: a.tolist(),
    lambda a, c: a.ravel(),
    lambda a, c: a[..., :-1],
    lambda a, c: a[None],
    lambda a, c: np.float64(1.0),
    lambda a, c: np.ma.masked_array(a),
    lambda a, c: huge(a),
    lambda a, c: "array",
    lambda a, c: None,
    lambda a, c: np.zeros((0,)),
]

SCALAR_SPOILERS = ["0.5", None, 1j, np.complex64(1), [0.5], np.zeros(2), True, (0.5,), {}]
THREAD_SPOILERS = [True, 0, -3, 1.5, "2", [2], np.float64(2.0)]

# Each makes one array of a Result unusable as an output.
OUT_SPOILERS = [
    lambda a, c, r: a[..., :-1],
    lambda a, c, r: np.zeros((1,) * a.ndim),
    lambda a, c, r: np.empty(a.shape, np.float32),
    lambda a, c, r: np.asfortranarray(np.empty(a.shape)) if a.ndim > 1 and a.shape[-1] > 1 else None,
    lambda a, c, r: (lambda b: (b.flags.__setattr__("writeable", False), b)[1])(a.copy()),
    lambda a, c, r: misaligned(a),
    lambda a, c, r: c["src_steady"] if a.shape == c["src_steady"].shape else c["dd_steady"],
    lambda a, c, r: r.src_re if a.shape == r.src_re.shape and a is not r.src_re else r.dd_re
    if a is not r.dd_re else r.dd_im,
    lambda a, c, r: a.tolist(),
    lambda a, c, r: None,
    lambda a, c, r: np.ma.masked_array(a),
    lambda a, c, r: huge(a),
]


def spoil_inputs(rng, case):
    for _ in range(rng.integers(1, 3)):
        name = INPUT_NAMES[rng.integers(len(INPUT_NAMES))]
        spoil = ARRAY_SPOILERS[rng.integers(len(ARRAY_SPOILERS))]
        case[name] = spoil(case[name], case)


def spoil_result(rng, case, out, whole=True):
    k = rng.integers(len(sdpminf.Result.names))
    name = sdpminf.Result.names[k]
    bad = OUT_SPOILERS[rng.integers(len(OUT_SPOILERS))](getattr(out, name), case, out)
    if whole and bad is None and rng.integers(2):
        return "not a result"
    setattr(out, name, bad)
    return out


def bad_call(rng, entry):
    """A call with at least one bad argument, as a function of no arguments."""
    case = make_case(rng, mc=int(rng.integers(1, 4)), nc=int(rng.integers(2, 5)),
                     mp=int(rng.integers(1, 4)), np_=int(rng.integers(2, 5)),
                     md=int(rng.integers(1, 3)), nd=int(rng.integers(2, 4)))
    K, M = case.pop("K"), case.pop("M")
    out = sdpminf.Result.empty(case["src_steady"].shape, case["dd_steady"].shape)
    kw = {}
    what = rng.integers(4) if entry != "mutated out" else 3
    if what == 0:
        spoil_inputs(rng, case)
    elif what == 1:
        bad = SCALAR_SPOILERS[rng.integers(len(SCALAR_SPOILERS))]
        if rng.integers(2):
            K = bad
        else:
            M = bad
    elif what == 2:
        kw["threads"] = THREAD_SPOILERS[rng.integers(len(THREAD_SPOILERS))]
    else:
        kw["out"] = out
    if entry == "unsteady_subsonic":
        if what == 3:
            kw["out"] = spoil_result(rng, case, out)
        return lambda: sdpminf.unsteady_subsonic(**case, K=K, M=M, **kw)
    flows = [(0.5, 0.3), (K, M), (1.0, 0.2)]
    if entry == "sweep":
        if what == 3:
            kw["out"] = spoil_result(rng, case, out)
        return lambda: sdpminf.sweep(**case, flows=flows, **kw)  # must raise without next()
    flows = [(0.5, 0.3)] * 3

    def mutated():
        steps = sdpminf.sweep(**case, flows=flows, out=out)
        next(steps)
        spoil_result(rng, case, out, whole=False)
        next(steps)  # must raise; the result given to sweep was changed

    return mutated


@pytest.mark.slow  # 3 x 150 forked calls
@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("entry", ["unsteady_subsonic", "sweep", "mutated out"])
def test_random_bad_arguments_raise_and_never_crash(entry):
    failures = []
    for seed in range(CASES_PER_ENTRY):
        rng = np.random.default_rng([seed, len(entry)])
        how, what = in_child(bad_call(rng, entry))
        if how == "died":
            failures.append((seed, f"died of {signal.Signals(what).name}"))
        elif how == "ok":
            failures.append((seed, "ran without an error"))
        elif not what.startswith(("TypeError:", "ValueError:")):
            failures.append((seed, what))
    assert not failures, failures


# --------------------------------------------------------------- objects that lie

class Plain(np.ndarray):
    """An honest subclass."""


class Lying(np.ndarray):
    """Answers .shape, .dtype, .flags and .nbytes with what `claims` says."""

    def __array_finalize__(self, obj):
        self.claims = getattr(obj, "claims", {})

    shape = property(lambda self: self.claims.get("shape", np.ndarray.view(self, np.ndarray).shape))
    dtype = property(lambda self: self.claims.get("dtype", np.ndarray.view(self, np.ndarray).dtype))
    nbytes = property(lambda self: int(np.prod(self.shape)) * 8)


def lying(real, **claims):
    a = real.view(Lying)
    a.claims = claims
    return a


class Impostor:
    """Not an array at all, but says it is one."""

    __class__ = property(lambda self: np.ndarray)
    dtype = np.dtype(np.float64)

    def __init__(self, shape):
        self.shape, self.ndim = shape, len(shape)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("where, make, words", [
    # As inputs: a small buffer that claims the case's shape, a float32
    # buffer that claims float64, an object that is no array.
    ("src_steady", lambda a: lying(np.zeros((1, 1, 1, 1)), shape=a.shape), "src_steady: expected shape"),
    ("xc", lambda a: lying(np.zeros((1, 1)), shape=a.shape), "yc: expected shape"),
    ("dd_steady", lambda a: lying(np.zeros(a.shape, np.float32), dtype=np.dtype(np.float64)),
     "dd_steady: expected dtype float64"),
    ("dbl_steady", lambda a: Impostor(a.shape), "dbl_steady: expected a numpy.ndarray"),
    # As outputs: the same lies, where the routine would write.
    ("out.src_re", lambda a: lying(np.zeros((1, 1, 1, 1)), shape=a.shape), "out.src_re: expected shape"),
    ("out.dd_im", lambda a: lying(np.zeros((2, 2, 2, 2)), shape=a.shape), "out.dd_im: expected shape"),
    ("out.dbl_re", lambda a: lying(np.zeros(a.shape, np.float32), dtype=np.dtype(np.float64)),
     "out.dbl_re: expected a float64"),
    ("out.src_im", lambda a: Impostor(a.shape), "out.src_im: expected a"),
])
def test_arrays_are_read_from_their_memory_not_what_they_claim(where, make, words):
    # In a child process: believing the claim reads or writes outside the arrays.
    def run():
        case = make_case(np.random.default_rng(20), mc=30, nc=40, mp=20, np_=30, md=10, nd=30)
        out = sdpminf.Result.empty(case["src_steady"].shape, case["dd_steady"].shape)
        if where.startswith("out."):
            name = where[4:]
            setattr(out, name, make(getattr(out, name)))
        else:
            case[where] = make(case[where])
        call(case, out=out, threads=2)
    how, what = in_child(run)
    assert how == "raised" and what.split(":")[0] in ("TypeError", "ValueError"), (how, what)
    assert words in what, what


def test_honest_subclasses_are_used_in_place():
    case = make_case(np.random.default_rng(21))
    want = call(case)
    sub = {k: (v.view(Plain) if isinstance(v, np.ndarray) else v) for k, v in case.items()}
    out = sdpminf.Result(*(np.empty_like(a).view(Plain) for a in want.arrays()))
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nothing copied
        assert call(sub, out=out) is out
    assert same_results(out, want) and all(type(a) is Plain for a in out.arrays())
