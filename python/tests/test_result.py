"""Result: the complex copies of the real outputs."""

import numpy as np
import pytest

import sdpminf
from cases import call, make_case, same_bits
from sdpminf import _slots

INF, NAN = np.inf, np.nan


def _parts_of_complex(re, im):
    """The real outputs, each complex pair's parts (re, im), (im, re) in turn,
    and what each complex copy must hold."""
    arrays, want = [None] * len(sdpminf.Result.names), {}
    for i, j in enumerate(j for j in _slots.JOINED if j.is_complex):
        parts = (re, im) if i % 2 == 0 else (im, re)
        for k, a in zip(j.slots, parts):
            arrays[k] = a
        want[j.name] = parts
    return arrays, want


@pytest.mark.parametrize("re, im", [(INF, -INF), (INF, NAN), (1.0, -0.0), (-0.0, -0.0),
                                    (NAN, INF), (-INF, 0.0), (5e-324, -5e-324)])
def test_complex_results_keep_the_output_bits(re, im):
    arrays, want = _parts_of_complex(np.full((1, 2), re), np.full((1, 2), im))
    r = sdpminf.Result(*arrays)
    for name, (x, y) in want.items():
        c = getattr(r, name)
        assert c.dtype == np.complex128
        assert same_bits(c.real.copy(), x) and same_bits(c.imag.copy(), y)


def test_results_are_made_from_the_outputs_in_slot_order_or_by_name():
    names = sdpminf.Result.names
    arrays = [np.full(2, float(k)) for k in range(len(names))]
    by_name = dict(zip(names, arrays))
    for r in (sdpminf.Result(*arrays), sdpminf.Result(**by_name),
              sdpminf.Result(*arrays[:2], **dict(zip(names[2:], arrays[2:])))):
        assert all(a is b for a, b in zip(r.arrays(), arrays))
        assert [getattr(r, n) for n in names] == r.arrays()
    joined = [np.full(2, complex(k, -k)) if j.is_complex else np.full(2, float(k))
              for k, j in enumerate(_slots.JOINED)]
    for c in (sdpminf.Result.from_complex(*joined),
              sdpminf.Result.from_complex(**dict(zip(_slots.JOINED_NAMES, joined)))):
        for j, a in zip(_slots.JOINED, joined):
            if j.is_complex:
                assert getattr(c, j.name) is a
    wrong = [
        (lambda: sdpminf.Result(*arrays[:-1]), f"missing 1 required .*'{names[-1]}'"),
        (lambda: sdpminf.Result(*arrays, arrays[0]), "positional arguments but"),
        (lambda: sdpminf.Result(*arrays[1:], **{names[0]: arrays[0]}), "multiple values"),
        (lambda: sdpminf.Result(**by_name, other=arrays[0]), "unexpected keyword"),
        (lambda: sdpminf.Result.from_complex(*joined[:-1]), "missing a required argument"),
    ]
    for make, message in wrong:
        with pytest.raises(TypeError, match=message):
            make()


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


def test_a_result_beyond_memory_is_refused_before_it_is_made():
    from sdpminf import _system

    room = _system.available_memory()
    if room is None:
        pytest.skip("this system does not say how much memory is available")
    sets = dict(_slots.OUTPUT_GROUPS)
    source_doublet = _slots.listed(sets[_slots.SOURCE_DOUBLET])
    doublet_only = _slots.listed(sets[_slots.DOUBLET_ONLY])
    # Arrays of n doubles of each output of a set: three times what is available.
    n = 3 * room // (8 * len(sets[_slots.SOURCE_DOUBLET])) + 1
    m = 3 * room // (8 * len(sets[_slots.DOUBLET_ONLY])) + 1
    too_much = [
        (lambda: sdpminf.Result.empty((n,), (1,)), f"source_doublet_shape: {source_doublet} "),
        (lambda: sdpminf.Result.empty((1, 1), (m,)), f"doublet_only_shape: {doublet_only} "),
        # The names of earlier releases, named as the caller named them.
        (lambda: sdpminf.Result.empty(shape_a=(n,), shape_b=(1,)), f"shape_a: {source_doublet} "),
        (lambda: sdpminf.Result.empty((1,), shape_b=(m,)), f"shape_b: {doublet_only} "),
    ]
    for make, message in too_much:
        with pytest.raises(MemoryError, match=message):
            make()
    assert sdpminf.Result.empty((3, 4), 5).dd_im.shape == (5,)
    old = sdpminf.Result.empty(shape_a=(3, 4), shape_b=(5,))
    new = sdpminf.Result.empty(source_doublet_shape=(3, 4), doublet_only_shape=(5,))
    assert [a.shape for a in old.arrays()] == [a.shape for a in new.arrays()]
    with pytest.raises(TypeError, match="source_doublet_shape given twice"):
        sdpminf.Result.empty((3, 4), (5,), shape_a=(3, 4))
    with pytest.raises(TypeError, match="missing doublet_only_shape"):
        sdpminf.Result.empty((3, 4))


# ---- Complex outputs filled by the call, and copies made on the pool.

SHAPES = [
    dict(mc=3, nc=5, mp=4, np_=7, md=2, nd=9),
    dict(mc=1, nc=40, mp=3, np_=30, md=2, nd=25),   # one row; rows longer than a piece
    dict(mc=6, nc=2, mp=0, np_=0, md=3, nd=4),      # no source-and-doublet panel
    dict(mc=6, nc=2, mp=3, np_=4, md=0, nd=0),      # no doublet-only panel
]


@pytest.fixture(params=["native", "python"])
def pool(request, monkeypatch):
    from sdpminf import _pool

    if request.param == "python":
        monkeypatch.setattr(_pool, "_native", False)
    elif _pool.native() is None:
        pytest.skip("no native pool")
    return request.param


def complex_out(case):
    """The arrays of a complex result for `case`, NaN before the call."""
    return tuple(np.full(case[_slots.inputs_of(j.panel_set, _slots.PAIR)[0]].shape,
                         np.nan + 1j if j.is_complex else np.nan, j.dtype)
                 for j in _slots.JOINED)


def replaced(arrays, name, a):
    """The tuple `arrays` of a complex result with `a` in place of the one named `name`."""
    k = _slots.JOINED_NAMES.index(name)
    return arrays[:k] + (a,) + arrays[k + 1:]


@pytest.mark.parametrize("sizes", SHAPES)
@pytest.mark.parametrize("piece, streaming", [(16384, False), (7, True), (50, False)])
@pytest.mark.parametrize("threads", [1, 3])
def test_complex_outputs_have_the_bits_of_the_split_call(sizes, piece, streaming, threads, pool,
                                                         monkeypatch):
    from sdpminf import _pool, _threads

    # Pieces smaller than a row, and than a pair of rows; streaming stores or not.
    monkeypatch.setattr(_threads, "PIECE_PAIRS", piece)
    monkeypatch.setattr(_pool, "STREAMING_BYTES", 0 if streaming else 1 << 60)
    monkeypatch.setattr(_threads, "MIN_PAIRS_PER_THREAD", 1)
    monkeypatch.setattr(_threads, "MIN_PAIRS_PER_BLOCK", 1)
    case = make_case(np.random.default_rng(21), **sizes)
    want = call(case, threads=1)
    out = complex_out(case)
    for r in (call(case, threads=threads, complex=True),
              call(case, threads=threads, out=out),
              call(case, threads=threads, out=sdpminf.Result.from_complex(*out))):
        assert r.src.dtype == r.dd.dtype == np.complex128
        assert r.src_re.base is r.src and r.dd_im.base is r.dd  # views, no copy
        for got, exp in zip(r.arrays(), want.arrays()):
            assert same_bits(got.copy(), exp)
    assert all(getattr(r, n) is a for n, a in zip(_slots.COMPLEX_NAMES, out))  # filled in place
    steps = list(sdpminf.sweep(**{k: v for k, v in case.items() if k not in ("K", "M")},
                               flows=[(case["K"], case["M"]), (0.3, 0.7)], threads=threads,
                               complex=True))
    assert all(same_bits(a.copy(), b) for a, b in zip(steps[0].arrays(), want.arrays()))
    assert all(same_bits(a.copy(), b) for a, b in
               zip(steps[1].arrays(), call(dict(case, K=0.3, M=0.7), threads=1).arrays()))


def bad_complex_outs(case):
    o = complex_out(case)
    src, dbl, dd = (o[_slots.JOINED_NAMES.index(n)] for n in ("src", "dbl", "dd"))
    ro = dd.copy()
    ro.flags.writeable = False
    src_over_input = np.empty(case["src_steady"].shape, complex)
    dbl_in_src = src_over_input.view(np.float64).reshape(-1)[:case["dbl_steady"].size]
    return [
        (dict(out=o[:-1]), TypeError,
         f"out: expected a sdpminf.Result or a tuple of {len(o)} .*, got a tuple of {len(o) - 1}"),
        (dict(out=replaced(o, "dd", case["dd_steady"])), TypeError, "dd: expected a complex128"),
        (dict(out=replaced(o, "dbl", dbl.reshape(-1))), ValueError, "out.dbl: expected shape"),
        (dict(out=replaced(o, "dd", ro)), ValueError, "out.dd: is not writeable"),
        (dict(out=replaced(o, "dbl", np.empty(dbl.shape + (2,), complex)[..., 0])), ValueError,
         "out.dbl: is not C-contiguous"),
        (dict(out=replaced(o, "dbl", src)), ValueError, "out.dbl: overlaps out.src"),
        (dict(out=replaced(o, "src", src_over_input),
              dbl_steady=dbl_in_src.reshape(case["dbl_steady"].shape)),
         ValueError, "out.src: overlaps the input dbl_steady"),
        (dict(out=o, complex=False), ValueError, "complex=False: out holds complex"),
        (dict(out=sdpminf.Result.empty(case["src_steady"].shape, case["dd_steady"].shape),
              complex=True), ValueError, "complex=True: out holds float64"),
        (dict(complex=1), TypeError, "complex: expected None, True or False"),
    ]


@pytest.mark.parametrize("index", range(len(bad_complex_outs(make_case(np.random.default_rng(0))))))
def test_complex_outputs_that_cannot_be_filled_are_refused_naming_them(index):
    case = make_case(np.random.default_rng(22))
    kw, error, message = bad_complex_outs(case)[index]
    with pytest.raises(error, match=message):
        call(dict(case, **{k: v for k, v in kw.items() if k != "out" and k != "complex"}),
             **{k: v for k, v in kw.items() if k in ("out", "complex")})


@pytest.mark.parametrize("n, streaming", [((1 << 17) + 3, False), ((1 << 17) + 1, True)])
def test_complex_copies_on_the_pool_keep_the_output_bits(n, streaming, pool, monkeypatch):
    from sdpminf import _pool

    monkeypatch.setattr(_pool, "STREAMING_BYTES", 0 if streaming else 1 << 60)
    monkeypatch.setattr(_pool, "INTERLEAVE_PER_THREAD", 1 << 12)  # on several threads
    rng = np.random.default_rng(23)
    special = np.array([np.inf, -np.inf, np.nan, -0.0, 5e-324, -5e-324])
    bits = rng.integers(0, 2**64, n, dtype=np.uint64)
    bits[:12] = np.r_[special, special[::-1]].view(np.uint64)
    bits[12] = 0x7FF0000000000001  # a signalling NaN and its payload
    re = bits.view(np.float64)
    im = np.roll(re, 5)
    arrays, want = _parts_of_complex(re, im)
    r = sdpminf.Result(*arrays)
    for name, (x, y) in want.items():
        c = getattr(r, name)
        assert c.dtype == np.complex128 and c.shape == (n,)
        assert same_bits(c.real.copy(), x) and same_bits(c.imag.copy(), y)


def test_a_complex_result_given_a_new_real_array_holds_copies_again():
    case = make_case(np.random.default_rng(24))
    r = call(case, complex=True)
    src = r.src
    r.src_re = np.zeros_like(r.src_re)
    assert r.src is not src and same_bits(r.src.real.copy(), r.src_re)
    assert same_bits(r.dd.imag.copy(), np.ascontiguousarray(r.dd_im))


def test_a_complex_mach_sweep_has_the_bits_of_the_split_one():
    rng = np.random.default_rng(25)
    problems = [{k: v for k, v in make_case(rng, mc=2, nc=3, mp=3, np_=2, md=1, nd=4).items()
                 if k not in ("K", "M")} for _ in range(2)]
    split = sdpminf.mach_sweep(problems, [0.3, 0.6], [0.1, 0.7], threads=2)
    cx = sdpminf.mach_sweep(problems, [0.3, 0.6], [0.1, 0.7], threads=2, complex=True)
    assert cx.has_flow_axis and cx.flows == split.flows and cx.src.dtype == np.complex128
    assert all(same_bits(a.copy(), b) for a, b in zip(cx.arrays(), split.arrays()))


def test_sweep_is_the_earlier_name_of_has_flow_axis():
    # Code written against earlier releases reads and sets `sweep`; xarray's
    # labels and a store follow whichever name set it.
    r = sdpminf.Result.empty((2, 1, 1), (2, 1, 1))
    assert r.has_flow_axis is False and r.sweep is False
    r.sweep = True
    assert r.has_flow_axis is True and r.sweep is True
    pytest.importorskip("xarray")
    assert r.to_xarray()["src"].dims[0] == "flow"
