"""Flows in flutter terms: the conversion of (Mach, k) to (K, M) against hand values and
the subsonic delay, grids and pairs, the Mach sweep, and labelled results that xarray and
netCDF read back bit for bit."""

import numpy as np
import pytest

import sdpminf
from sdpminf import _slots
from cases import INPUT_NAMES, call, geometry, make_case, same_bits, same_results


# --------------------------------------------------------------- the conversion

# K = k*M / ((1 - M^2) * b), worked by hand; b is the semi-chord (half a chord).
HAND = [
    # mach, k, length, reference, K
    (0.5, 1.5, 1.0, "semichord", 1.0),  # the worked pair of docs/physics.md
    (0.5, 1.5, 2.0, "chord", 1.0),
    (0.5, 1.5, 2.0, "semichord", 0.5),
    (0.8, 0.36, 1.0, "semichord", 0.8),  # beta^2 = 0.36
    (0.6, 1.28, 4.0, "chord", 0.6),  # b = 2, beta^2 = 0.64
    (-0.5, 1.5, 1.0, "semichord", -1.0),
    (0.0, 3.0, 1.0, "semichord", 0.0),  # incompressible: no delay
    (0.5, 0.0, 1.0, "semichord", 0.0),
]


@pytest.mark.parametrize("mach, k, length, reference, K", HAND)
def test_wavenumber_against_hand_values(mach, k, length, reference, K):
    got = sdpminf.wavenumber(mach, k, length=length, reference=reference)
    assert got == pytest.approx(K, rel=4e-16, abs=0)
    flows = sdpminf.flutter_pairs([(mach, k)], length=length, reference=reference)
    assert list(flows) == [(got, mach)] and flows.mach_k == [(mach, k)]


def test_the_worked_pair_of_the_physics_page_from_flutter_terms():
    # Receiving point (1, 0, 0), panels at the origin, every steady value 1, nxp = 1,
    # at Mach 0.5 and k = 1.5 on a unit semi-chord: K = 1, the table's values.
    x, y, z = sdpminf.scaled_coordinates(0.5, np.ones((1, 1)), np.zeros((1, 1)), np.zeros((1, 1)))
    o, one = np.zeros((1, 1)), np.ones((1, 1))
    (K, M), = sdpminf.flutter_pairs([(0.5, 1.5)])
    r = sdpminf.unsteady_subsonic(x, y, z, o, o, o, one, o, o, o, np.ones((1, 1, 1, 1)),
                                  np.ones((1, 1, 1, 1)), np.ones((1, 1, 1, 1)), K, M)
    table = [0.8775825618903728, -0.479425538604203, 1.1172953311924743, -0.040634257659016626,
             1.3570081004945758, 0.39815702328616975]
    for got, want in zip(r.arrays(), table):
        assert got[0, 0, 0, 0] == pytest.approx(want, rel=4e-16)


@pytest.mark.parametrize("mach, k, length, reference", [(0.7, 0.4, 1.0, "chord"),
                                                        (0.3, 1.2, 2.5, "semichord"),
                                                        (0.95, 0.05, 3.0, "chord")])
def test_the_phase_is_the_subsonic_delay(mach, k, length, reference):
    # In physical units: the delay of potential flow between panel and point,
    # tau = (R_beta - M (x - xi)) / (a beta^2), at omega = k U / b, U = M a.
    rng = np.random.default_rng(11)
    a = 340.0
    b = length if reference == "semichord" else length / 2
    omega = k * mach * a / b
    beta2 = 1 - mach**2
    pts = [rng.uniform(-4, 4, (3, 4)) for _ in range(3)]
    pan = [rng.uniform(-4, 4, (2, 5)) for _ in range(3)]
    d = [p[:, :, None, None] - q[None, None] for p, q in zip(pts, pan)]
    r_beta = np.sqrt(d[0]**2 + beta2 * (d[1]**2 + d[2]**2))
    tau = (r_beta - mach * d[0]) / (a * beta2)
    want = np.exp(-1j * omega * tau)

    xc, yc, zc = sdpminf.scaled_coordinates(mach, *pts)
    xp, yp, zp = sdpminf.scaled_coordinates(mach, *pan)
    steady = np.ones((3, 4, 2, 5))
    K = sdpminf.wavenumber(mach, k, length=length, reference=reference)
    r = sdpminf.unsteady_subsonic(xc, yc, zc, xp, yp, zp, np.zeros((2, 5)), None, None, None,
                                  steady, steady, None, K, mach)
    np.testing.assert_allclose(r.src, want, rtol=0, atol=1e-12)


def test_a_grid_is_mach_first_and_records_its_flutter_terms():
    machs, ks = [0.3, 0.6], [0.1, 0.5, 2.0]
    f = sdpminf.flutter_grid(np.array(machs), ks, length=2.0, reference="chord")
    assert f.shape == (2, 3) and f.semichord == 1.0
    assert f.mach_k == [(m, k) for m in machs for k in ks]
    assert list(f) == [(sdpminf.wavenumber(m, k), m) for m, k in f.mach_k]
    assert list(sdpminf.flutter_grid([], ks)) == [] and sdpminf.flutter_grid([], ks).shape == (0, 3)


@pytest.mark.parametrize("call_, error, words", [
    (lambda: sdpminf.flutter_grid([0.5, 1.0], [0.1]), ValueError, r"machs\[1\]: 1.0 is not a subsonic"),
    (lambda: sdpminf.flutter_grid([0.5, -1.2], [0.1]), ValueError, r"machs\[1\]"),
    (lambda: sdpminf.flutter_grid([np.nan], [0.1]), ValueError, r"machs\[0\]: nan"),
    (lambda: sdpminf.flutter_grid([0.5], [0.1, np.inf]), ValueError, r"ks\[1\]: inf is not finite"),
    (lambda: sdpminf.flutter_grid([0.5], [0.1, "1"]), TypeError, r"ks\[1\]: expected a real"),
    (lambda: sdpminf.flutter_grid(0.5, [0.1]), TypeError, "machs: expected a sequence"),
    (lambda: sdpminf.flutter_grid([0.5], [0.1], length=0), ValueError, "length: expected a finite"),
    (lambda: sdpminf.flutter_grid([0.5], [0.1], reference="span"), ValueError, "reference:"),
    (lambda: sdpminf.flutter_pairs([(0.5, 0.1), (1.5, 0.1)]), ValueError, r"mach_k\[1\] M: 1.5"),
    (lambda: sdpminf.flutter_pairs([(0.5, 0.1, 2)]), TypeError, r"mach_k\[0\]: expected an \(M, k\)"),
    (lambda: sdpminf.wavenumber(1.0, 0.1), ValueError, "mach: 1.0 is not a subsonic"),
    (lambda: sdpminf.scaled_coordinates(1.1, 0, 0, 0), ValueError, "mach: 1.1"),
])
def test_flutter_terms_are_checked_and_named(call_, error, words):
    with pytest.raises(error, match=words):
        call_()


def test_a_sweep_over_a_grid_gives_each_step_its_flows():
    case = make_case(np.random.default_rng(2))
    grid = sdpminf.flutter_grid([0.3, 0.7], [0.2, 1.0])
    steps = list(sdpminf.sweep(**geometry(case), flows=grid))
    for r, (K, M), mk in zip(steps, grid, grid.mach_k):
        assert r.flows == [(K, M)] and r.flows.mach_k == [mk] and not r.has_flow_axis
        assert same_results(r, call(dict(case, K=K, M=M)))


# --------------------------------------------------------------- the Mach sweep

def _per_mach(machs, seed=3):
    rng = np.random.default_rng(seed)
    return [geometry(make_case(rng, mc=2, nc=3, mp=3, np_=2, md=1, nd=4)) for _ in machs]


def test_a_mach_sweep_stacks_every_mach_and_k_over_its_own_problem():
    machs, ks = [0.2, 0.5, 0.9], [0.1, 0.7]
    problems = _per_mach(machs)
    problems[1] = [problems[1][n] for n in INPUT_NAMES]
    r = sdpminf.mach_sweep(problems, machs, ks, length=0.5, threads=2)
    assert r.has_flow_axis and r.flows.shape == (3, 2) and r.src_re.shape == (6, 2, 3, 3, 2)
    for f, ((K, M), (mach, k)) in enumerate(zip(r.flows, r.flows.mach_k)):
        i = f // 2
        assert (mach, k) == (machs[i], ks[f % 2])
        assert K == sdpminf.wavenumber(mach, k, length=0.5)
        p = problems[i] if isinstance(problems[i], dict) else dict(zip(INPUT_NAMES, problems[i]))
        one = sdpminf.unsteady_subsonic(**p, K=K, M=M)
        assert all(same_bits(a[f], b) for a, b in zip(r.arrays(), one.arrays()))
    stacked = r.src.reshape(r.flows.shape + r.src.shape[1:])
    assert same_bits(stacked[2, 1], r.src[5])


def test_a_mach_sweep_refuses_problems_that_do_not_match():
    machs = [0.2, 0.5]
    problems = _per_mach(machs)
    with pytest.raises(ValueError, match=r"problems: expected one per Mach number \(2\), got 1"):
        sdpminf.mach_sweep(problems[:1], machs, [0.1])
    small = _per_mach([0], seed=4)[0]
    small["dd_steady"] = small["dd_steady"][:, :, :, :1]
    with pytest.raises(ValueError, match=r"problems\[1\]: dd_steady: expected shape"):
        sdpminf.mach_sweep([problems[0], small], machs, [0.1])
    other = geometry(make_case(np.random.default_rng(1), mc=2, nc=3, mp=3, np_=2, md=1, nd=5))
    with pytest.raises(ValueError, match=r"problems\[1\]: outputs of shapes"):
        sdpminf.mach_sweep([problems[0], other], machs, [0.1])
    with pytest.raises(TypeError, match=r"problems\[0\]: missing dd_steady"):
        sdpminf.mach_sweep([{k: v for k, v in problems[0].items() if k != "dd_steady"}], [0.2], [0.1])
    with pytest.raises(ValueError, match=r"machs\[1\]: 1.2"):
        sdpminf.mach_sweep(problems, [0.2, 1.2], [0.1])


# --------------------------------------------------------------- labelled results

@pytest.fixture
def xr():
    return pytest.importorskip("xarray")


def _special(r):
    """Puts the bits a round trip may lose into every array: -0, inf, nan."""
    for a in r.arrays():
        flat = a.reshape(-1)
        flat[:3] = (-0.0, np.inf, np.nan)
    return r


def _assert_dataset_bits(ds, r, split):
    names = r.names if split else _slots.JOINED_NAMES
    for name in names:
        want = getattr(r, name)
        assert same_bits(np.ascontiguousarray(ds[name].values), want), name


def test_to_xarray_labels_a_sweep_with_its_flows(xr):
    machs, ks = [0.3, 0.6], [0.25, 1.0, 2.0]
    r = _special(sdpminf.mach_sweep(_per_mach(machs), machs, ks))
    ds = r.to_xarray()
    assert ds.src.dims == ("flow", "point_row", "point_col", "panel_row", "panel_col")
    assert ds.dd.dims == ("flow", "point_row", "point_col", "doublet_row", "doublet_col")
    assert set(ds.data_vars) == set(_slots.JOINED_NAMES) and ds.src.dtype == np.complex128
    assert ds.src.attrs == {"long_name": "unsteady source influence of the source-and-doublet "
                                         "panels"}
    assert list(ds.K.values) == [K for K, _ in r.flows]
    assert list(ds.M.values) == [M for _, M in r.flows]
    assert list(ds.k.values) == [k for _, k in r.flows.mach_k] and ds.k.attrs["semichord"] == 1.0
    assert "exp(+i*omega*t)" in ds.attrs["time_convention"]
    _assert_dataset_bits(ds, r, split=False)
    # Stacked by Mach and k with xarray's own tools.
    grid = ds.set_index(flow=["M", "k"]).unstack("flow")
    assert same_bits(np.ascontiguousarray(grid.src.sel(M=0.6, k=1.0).values), r.src[4])


@pytest.mark.parametrize("flat", [False, True])
def test_a_single_result_takes_scalar_coordinates_when_its_flow_is_known(xr, flat):
    case = make_case(np.random.default_rng(6))
    if flat:
        for n, m in (("src_steady", 7 * 4), ("dbl_steady", 7 * 4), ("dd_steady", 2 * 9)):
            case[n] = case[n].reshape(15, m)
    r = call(case)
    ds = r.to_xarray()
    assert "K" not in ds.coords  # a numpy call's result does not carry its flow
    ds = r.to_xarray(flows=[(case["K"], case["M"])])
    assert float(ds.K) == case["K"] and float(ds.M) == case["M"] and ds.K.dims == ()
    dims = ("point", "doublet") if flat else ("point_row", "point_col", "doublet_row",
                                              "doublet_col")
    assert ds.dd.dims == dims
    _assert_dataset_bits(ds, r, split=False)
    with pytest.raises(ValueError, match="flows: 2 flows for a result of one flow"):
        r.to_xarray(flows=[(0.5, 0.3)] * 2)
    with pytest.raises(ValueError, match=r"flows\[0\] M: 1.5 is not subsonic"):
        r.to_xarray(flows=[(0.5, 1.5)])


def test_netcdf_round_trip_is_bit_identical(xr, tmp_path):
    pytest.importorskip("h5netcdf")
    machs, ks = [0.3, 0.6], [0.25, 1.0]
    r = _special(sdpminf.mach_sweep(_per_mach(machs), machs, ks))
    ds = r.to_xarray(split=True)
    _assert_dataset_bits(ds, r, split=True)
    path = tmp_path / "flutter.nc"
    ds.to_netcdf(path, engine="h5netcdf")
    with xr.open_dataset(path, engine="h5netcdf") as back:
        assert set(back.data_vars) == set(r.names)
        assert back.src_re.dims == ds.src_re.dims and back.dd_im.dims == ds.dd_im.dims
        assert back.dd_im.attrs["long_name"] == ("imaginary part of the unsteady doublet "
                                                 "influence of the doublet-only panels")
        for name in ("K", "M", "k"):
            assert same_bits(back[name].values, ds[name].values)
        assert back.attrs["time_convention"] == ds.attrs["time_convention"]
        _assert_dataset_bits(back, r, split=True)
        joined = sdpminf.join_complex(back)
        assert set(joined.data_vars) == set(_slots.JOINED_NAMES)
        _assert_dataset_bits(joined, r, split=False)
    # The file is plain netCDF-4 (float64, no fill value): netCDF-C reads every bit.
    netCDF4 = pytest.importorskip("netCDF4")
    with netCDF4.Dataset(path) as f:
        f.set_auto_mask(False)
        assert f.variables["dd_re"].dimensions == ds.dd_re.dims
        assert "_FillValue" not in f.variables["src_re"].ncattrs()
        for name in r.names:
            assert same_bits(np.ascontiguousarray(f.variables[name][:]), getattr(r, name))


def test_lazy_results_label_the_same_bits(xr, tmp_path):
    dask = pytest.importorskip("dask")
    pytest.importorskip("h5netcdf")
    import sdpminf.dask as sdask

    case = make_case(np.random.default_rng(9))
    grid = sdpminf.flutter_grid([0.4], [0.5, 1.5])
    lazy = sdask.sweep(**geometry(case), flows=grid, chunk_points=4)
    assert lazy.flows.mach_k == grid.mach_k
    with dask.config.set(scheduler="sync"):
        ds = lazy.to_xarray()
        assert hasattr(ds.src.data, "dask")  # nothing computed yet
        numpy = sdpminf.mach_sweep([geometry(case)], [0.4], [0.5, 1.5])
        _assert_dataset_bits(ds.compute(), numpy, split=False)
        assert list(ds.k.values) == [0.5, 1.5]
        path = tmp_path / "lazy.nc"
        lazy.to_xarray(split=True).to_netcdf(path, engine="h5netcdf")
        with xr.open_dataset(path, engine="h5netcdf", chunks={}) as back:
            joined = sdpminf.join_complex(back)
            assert hasattr(joined.dbl.data, "dask")
            _assert_dataset_bits(joined.compute(), numpy, split=False)
        computed = sdask.compute(lazy)
        assert computed.flows.mach_k == grid.mach_k
    one = sdask.unsteady_subsonic(**case)
    with dask.config.set(scheduler="sync"):
        ds = one.to_xarray()
        assert float(ds.K) == case["K"] and ds.src.dims[0] == "point_row"
        _assert_dataset_bits(ds.compute(), call(case), split=False)


def test_join_complex_keeps_what_it_cannot_pair(xr):
    r = call(make_case(np.random.default_rng(1)))
    ds = r.to_xarray(split=True).drop_vars("dd_im")
    joined = sdpminf.join_complex(ds)
    assert set(joined.data_vars) == set(_slots.JOINED_NAMES) - {"dd"} | {"dd_re"}
    assert same_bits(joined.src.values, r.src) and same_bits(joined.dd_re.values, r.dd_re)
