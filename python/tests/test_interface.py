"""The interface around the routine: argument checks, shapes, complex results,
threads, sweeps, progress and loading."""

import fractions
import os
import shutil
import subprocess
import sys
import textwrap
import threading
import warnings

import numpy as np
import pytest

import sdpminf
from cases import call, make_case, same_bits

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def geometry(case):
    return {k: v for k, v in case.items() if k not in ("K", "M")}


def run_python(code, env=None, cwd=None):
    """Runs code in a fresh interpreter with this package on the path."""
    env = dict(os.environ if env is None else env)
    env["PYTHONPATH"] = PYTHON_DIR
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, cwd=cwd, timeout=60)


# ----------------------------------------------------------------- sweeps and out=

SWEEP_PRELUDE = """
    import os, numpy as np, sdpminf
    if os.environ.get("SDPMINF_LIBRARY"):
        sdpminf.load(os.environ["SDPMINF_LIBRARY"])
    rng = np.random.default_rng(0)
    g = lambda *s: rng.uniform(-1, 1, s)
    xc, xp, xd = g(20, 50), g(20, 50), g(20, 50)
    src, dbl, dd = g(20, 50, 20, 50), g(20, 50, 20, 50), g(20, 50, 20, 50)
    out = sdpminf.Result.empty(src.shape, dd.shape)
"""


@pytest.mark.parametrize("change, words", [
    # A tiny array in place of a 2,000,000-element output: the next step
    # would write far beyond it.
    ("out.dd_re = np.zeros((1, 1, 1, 1))", "out.dd_re: expected shape"),
    ("out.dbl_im = dbl", "out.dbl_im: overlaps the input dbl_steady"),
    ("out.src_re.flags.writeable = False", "out.src_re: is not writeable"),
    ("out.dd_im = out.dd_re", "out.dd_im: overlaps out.dd_re"),
    ("out.src_im = 'nothing'", "out.src_im: expected a float64 numpy.ndarray"),
])
def test_sweep_checks_out_again_at_every_step(change, words):
    # In a process of its own: without the check the interpreter crashes.
    p = run_python(SWEEP_PRELUDE + f"""
    steps = 0
    try:
        for r in sdpminf.sweep(xc, xc, xc, xp, xp, xp, xp, xd, xd, xd, src, dbl, dd,
                               flows=[(0.5, 0.3)] * 3, out=out):
            steps += 1
            {change}
    except ValueError as e:
        print("ValueError", steps, e)
    except TypeError as e:
        print("TypeError", steps, e)
    """)
    assert p.returncode == 0, p.stderr
    assert " 1 " in p.stdout and words in p.stdout, p.stdout


@pytest.mark.parametrize("bad, error, words", [
    (dict(xc=lambda c: c["xc"][:, :-1]), ValueError, "xc"),  # yc no longer matches
    (dict(xc=lambda c: c["xc"][:, :-1], flows=[]), ValueError, "yc"),  # even with no flows
    (dict(K=None), None, None),  # K is not an argument of sweep; flows are checked instead
    (dict(flows=[]), None, None),
    (dict(flows=[(0.5, 0.3), (1.0, "0.3")]), TypeError, r"flows\[1\] M"),
    (dict(threads=True), TypeError, "threads"),
    (dict(out="result"), TypeError, "out: expected a sdpminf.Result"),
    (dict(progress="yes"), TypeError, "progress"),
])
def test_sweep_checks_everything_when_called(bad, error, words):
    case = geometry(make_case(np.random.default_rng(1)))
    kw = dict(case, flows=[(0.5, 0.3)])
    bad = dict(bad)
    bad.pop("K", None)
    for k, v in bad.items():
        kw[k] = v(kw) if callable(v) else v
    if error is None:
        s = sdpminf.sweep(**kw)  # valid: nothing raised, an iterator of the right length
        assert len(s) == len(kw["flows"]) and len(list(s)) == len(kw["flows"])
        return
    with pytest.raises(error, match=words):
        sdpminf.sweep(**kw)  # no next(): the call itself raises


@pytest.mark.parametrize("have_tqdm", [True, False])
def test_progress_goes_to_stderr_only_when_asked(have_tqdm, capfd, monkeypatch):
    if have_tqdm:
        pytest.importorskip("tqdm")
    else:
        monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm raises ImportError
    case = geometry(make_case(np.random.default_rng(2)))
    list(sdpminf.sweep(**case, flows=[(0.5, 0.3)] * 3))
    assert capfd.readouterr().err == ""
    list(sdpminf.sweep(**case, flows=[(0.5, 0.3)] * 3, progress=True))
    err = capfd.readouterr().err
    assert "3/3" in err


# ----------------------------------------------------------------- K, M and flows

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
                                   fractions.Fraction(1, 4), np.inf, np.nan])
def test_real_flow_parameters_are_accepted_as_their_float(value):
    case = make_case(np.random.default_rng(3), mc=2, nc=2, mp=2, np_=2, md=1, nd=3)
    want = call(dict(case, K=float(value)))
    got = call(dict(case, K=value))
    for a, b in zip(got.arrays(), want.arrays()):
        assert same_bits(a, b)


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


def test_flows_may_be_any_iterable_of_pairs():
    case = make_case(np.random.default_rng(5))
    flows = np.array([[0.5, 0.3], [1.5, 0.7]])
    for (K, M), r in zip(flows, sdpminf.sweep(**geometry(case), flows=(f for f in flows))):
        assert same_bits(r.src_im, call(dict(case, K=K, M=M)).src_im)


# ----------------------------------------------------------------- arrays

def misaligned(a):
    """A copy of a whose data starts 4 bytes into a buffer: not aligned to 8."""
    buf = np.zeros(a.nbytes + 8, dtype=np.uint8)
    m = buf[4:4 + a.nbytes].view(np.float64).reshape(a.shape)
    m[...] = a
    assert not m.flags.aligned
    return m


@pytest.mark.parametrize("name", ["xc", "nxp", "zd", "dbl_steady"])
def test_misaligned_inputs_are_copied_with_a_warning(name):
    case = make_case(np.random.default_rng(6))
    bent = dict(case, **{name: misaligned(case[name])})
    with pytest.warns(sdpminf.CopyWarning, match=f"{name} is not aligned"):
        got = call(bent)
    for a, b in zip(got.arrays(), call(case).arrays()):
        assert same_bits(a, b)


def test_misaligned_out_is_rejected():
    case = make_case(np.random.default_rng(6))
    out = sdpminf.Result.empty(case["src_steady"].shape, case["dd_steady"].shape)
    out.dd_im = misaligned(out.dd_im)
    with pytest.raises(ValueError, match="out.dd_im: is not aligned"):
        call(case, out=out)


@pytest.mark.parametrize("name", ["yc", "xp", "src_steady", "dd_steady"])
def test_masked_arrays_are_rejected(name):
    case = make_case(np.random.default_rng(7))
    case[name] = np.ma.masked_less(case[name], 0.0)
    with pytest.raises(TypeError, match=f"{name}: masked arrays are not accepted"):
        call(case)


@pytest.mark.parametrize("threads, error, words", [
    (True, TypeError, "threads: expected None or a whole number, got a bool"),
    (np.bool_(True), TypeError, "got a bool"),
    (0, ValueError, "at least 1"),
    (-1, ValueError, "at least 1"),
    (2.0, TypeError, "threads: expected None or a whole number"),
    ("4", TypeError, "threads: expected None or a whole number"),
])
def test_bad_thread_counts_are_rejected(threads, error, words):
    with pytest.raises(error, match=words):
        call(make_case(np.random.default_rng(8)), threads=threads)


def test_matrices_beyond_the_32_bit_index_are_rejected():
    # 2^16 receiving points and 2^16 panels: each count fits, the matrix does
    # not. Zero-stride views, so no memory is needed.
    def big(shape):
        return np.lib.stride_tricks.as_strided(np.zeros(1), shape=shape, strides=(0,) * len(shape))

    pts = big((1, 2**16))
    with pytest.raises(ValueError, match="src_steady: 4294967296 .* more than the library can index"):
        sdpminf.unsteady_subsonic(pts, pts, pts, pts, pts, pts, pts, None, None, None,
                                  big((2**16, 2**16)), big((2**16, 2**16)), None, K=1.0, M=0.5)


# ----------------------------------------------------------------- shapes

def flat(case):
    nq = case["xc"].size
    two = dict(case)
    for name in ("src_steady", "dbl_steady", "dd_steady"):
        two[name] = case[name].reshape(nq, -1)
    return two


def test_2d_steady_matrices_give_2d_outputs_with_the_same_bits():
    case = make_case(np.random.default_rng(9))
    four = call(case)
    two = call(flat(case))
    assert two.src_re.shape == (15, 28) and two.dd_im.shape == (15, 18)
    for a, b in zip(two.arrays(), four.arrays()):
        assert same_bits(a, b.reshape(a.shape))
    out = sdpminf.Result.empty((15, 28), (15, 18))
    assert call(flat(case), out=out) is out
    with pytest.raises(ValueError, match=r"out.src_re: expected shape \(15, 28\)"):
        call(flat(case), out=four)


@pytest.mark.parametrize("change, error, words", [
    (dict(dbl_steady=lambda c: c["dbl_steady"].reshape(15, 28)), ValueError,
     r"dbl_steady: expected shape \(3, 5, 4, 7\) like src_steady"),
    (dict(dd_steady=lambda c: c["dd_steady"].reshape(15, 3, 6)), ValueError,
     "dd_steady: expected a 4-D .* or 2-D .* array"),
    (dict(src_steady=lambda c: c["src_steady"].reshape(28, 15)), ValueError,
     r"src_steady: expected shape \(3, 5, 4, 7\) or \(15, 28\)"),
])
def test_steady_shapes_that_disagree(change, error, words):
    case = make_case(np.random.default_rng(10))
    for k, f in change.items():
        case[k] = f(case)
    with pytest.raises(error, match=words):
        call(case)


@pytest.mark.parametrize("empty, names", [
    ("b", ("xd", "yd", "zd", "dd_steady")),
    ("a", ("xp", "yp", "zp", "nxp", "src_steady", "dbl_steady")),
])
@pytest.mark.parametrize("two_d", [False, True])
def test_none_means_an_empty_panel_set(empty, names, two_d):
    rng = np.random.default_rng(11)
    sizes = dict(md=0, nd=0) if empty == "b" else dict(mp=0, np_=0)
    zero_size = make_case(rng, **sizes)
    if two_d:
        zero_size = flat(zero_size)
    want = call(zero_size)
    got = call(dict(zero_size, **{n: None for n in names}))
    for a, b in zip(got.arrays(), want.arrays()):
        assert same_bits(a, b)
    partial = dict(zero_size, **{names[0]: None})
    with pytest.raises(TypeError, match=f"{names[0]}: None stands for an empty panel set"):
        call(partial)


# ----------------------------------------------------------------- complex results

INF, NAN = np.inf, np.nan


@pytest.mark.parametrize("re, im", [(INF, -INF), (INF, NAN), (1.0, -0.0), (-0.0, -0.0),
                                    (NAN, INF), (-INF, 0.0), (5e-324, -5e-324)])
def test_complex_results_keep_the_output_bits(re, im):
    a = np.full((1, 2), re)
    b = np.full((1, 2), im)
    r = sdpminf.Result(a, b, b, a, a, b)
    for c, (x, y) in ((r.src, (a, b)), (r.dbl, (b, a)), (r.dd, (a, b))):
        assert c.dtype == np.complex128
        assert same_bits(c.real.copy(), x) and same_bits(c.imag.copy(), y)


def test_complex_results_are_copies_built_once_per_call():
    case = make_case(np.random.default_rng(12))
    out = sdpminf.Result.empty(case["src_steady"].shape, case["dd_steady"].shape)
    r = call(case, out=out)
    first = r.src
    assert r.src is first  # not rebuilt on every access
    first[...] = 0  # a copy: the real outputs stay
    assert not np.all(r.src_re == 0)
    call(dict(case, K=3.0), out=out)  # a new call into the same result: a new copy
    assert r.src is not first and same_bits(r.src.real.copy(), r.src_re)
    r.dd_re = np.zeros_like(r.dd_re)  # a new array: the copy follows
    assert same_bits(r.dd.real.copy(), r.dd_re)


# ----------------------------------------------------------------- threads

@pytest.fixture
def split_small_calls(monkeypatch):
    """Lets even these small cases be split into blocks, recording over how many threads."""
    monkeypatch.setattr(sdpminf, "_MIN_PAIRS_PER_THREAD", 1)
    monkeypatch.setattr(sdpminf, "_MIN_PAIRS_PER_BLOCK", 1)
    counts = []
    real_run = sdpminf._pool.run

    def run(fn, blocks, threads, keep):
        counts.append(threads)
        real_run(fn, blocks, threads, keep)

    monkeypatch.setattr(sdpminf._pool, "run", run)
    return counts


@pytest.mark.parametrize("sizes", [
    dict(mc=5, nc=3, mp=6, np_=5, md=4, nd=3),
    dict(mc=1, nc=37, mp=6, np_=5, md=4, nd=3),   # an unstructured mesh as one row
    dict(mc=37, nc=1, mp=0, np_=5, md=4, nd=3),
    dict(mc=1, nc=9, mp=3, np_=2, md=0, nd=0),
])
@pytest.mark.parametrize("threads", [2, 3, 7, 64])
def test_threads_split_receiving_points_with_the_same_bits(sizes, threads, split_small_calls):
    case = make_case(np.random.default_rng(13), **sizes)
    one = call(case, threads=1)
    many = call(case, threads=threads)
    nq = sizes["mc"] * sizes["nc"]
    assert split_small_calls == [min(threads, nq)]
    for a, b in zip(one.arrays(), many.arrays()):
        assert same_bits(a, b)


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
    for r in got:
        for a, b in zip(r.arrays(), want.arrays()):
            assert same_bits(a, b)


# ----------------------------------------------------------------- loading

LOAD_CHECK = """
    import os, numpy as np, sdpminf
    lib = sdpminf.load()
    print(lib._name)
    one, zero = np.ones((1, 1)), np.zeros((1, 1))
    r = sdpminf.unsteady_subsonic(one, zero, zero, zero, zero, zero, zero, None, None, None,
                                  np.ones((1, 1)), np.zeros((1, 1)), None, K=1.0, M=0.5)
    assert np.isclose(r.src[0, 0], np.exp(-0.5j))
"""


@pytest.fixture
def library_copy(tmp_path):
    lib = sdpminf.load()._name
    copy = tmp_path / "lib" / sdpminf.LIBRARY_NAME
    copy.parent.mkdir()
    shutil.copy(lib, copy)
    return str(copy)


def test_load_takes_sdpminf_library_first(library_copy):
    p = run_python(LOAD_CHECK, env=dict(os.environ, SDPMINF_LIBRARY=library_copy))
    assert p.returncode == 0, p.stderr
    assert p.stdout.split()[0] == library_copy


def test_load_names_a_missing_sdpminf_library(tmp_path):
    missing = str(tmp_path / "gone.so")
    p = run_python(LOAD_CHECK, env=dict(os.environ, SDPMINF_LIBRARY=missing))
    assert p.returncode != 0 and "OSError" in p.stderr and missing in p.stderr


def test_load_prefers_the_bundled_library(tmp_path, library_copy):
    # A copy of the package with its own library beside it, imported from
    # outside the tree, the variable unset.
    pkg = tmp_path / "site" / "sdpminf"
    shutil.copytree(os.path.join(PYTHON_DIR, "sdpminf"), pkg,
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(library_copy, pkg / sdpminf.LIBRARY_NAME)
    env = {k: v for k, v in os.environ.items() if k != "SDPMINF_LIBRARY"}
    code = "import sys; sys.path.insert(0, sys.argv[1])\n"
    p = subprocess.run([sys.executable, "-c", code + textwrap.dedent(LOAD_CHECK), str(pkg.parent)],
                       capture_output=True, text=True, env=env, cwd=str(tmp_path), timeout=60)
    assert p.returncode == 0, p.stderr
    assert p.stdout.split()[0] == str(pkg / sdpminf.LIBRARY_NAME)


def test_a_later_load_with_a_path_becomes_the_active_library(library_copy):
    first = sdpminf.load()._name
    try:
        assert sdpminf.load(library_copy)._name == library_copy
        assert sdpminf.load()._name == library_copy  # no path: the active one stays
        r = call(make_case(np.random.default_rng(17)))
        assert r.src.shape == (3, 5, 4, 7)
    finally:
        sdpminf.load(first)


def test_load_reports_a_file_without_the_routine(tmp_path):
    libc = None
    for candidate in ("/lib/x86_64-linux-gnu/libm.so.6", "/usr/lib/x86_64-linux-gnu/libm.so.6"):
        if os.path.exists(candidate):
            libc = candidate
    if libc is None:
        pytest.skip("no libm to load")
    first = sdpminf.load()._name
    with pytest.raises(OSError, match="does not export sdpminf_unsteady_subsonic"):
        sdpminf.load(libc)
    assert sdpminf.load()._name == first
