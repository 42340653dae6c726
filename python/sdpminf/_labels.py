"""Labelled results: a Result, numpy or lazy, as an xarray.Dataset, and back to complex.

Variables are the arrays of a complex result (one complex array per pair of
outputs), or the real outputs; what each holds is its row of _slots; their
dimensions are those of _dims (the same names the stores write); the flows
are coordinates along ``flow`` (or scalars, for one flow): K, M and, for
flows made from a flutter input, the reduced frequency k. Complex numbers
are no netCDF type, so a dataset meant for netCDF takes the real parts
(``split=True``), each written without a fill value so that every bit
read back is the bit computed; `join_complex` turns them back into the
complex variables, bit for bit.
"""

from __future__ import annotations

from typing import Any, Dict, Optional

from . import _dims
from ._pool import exact_complex
from ._slots import JOINED, OUTPUT_NAMES, OUTPUTS
from ._validation import check_flows
from ._version import __reference_digest__, __version__

TIME_CONVENTION = ("exp(+i*omega*t): a physical coefficient is "
                   "Re[(re + i*im)*exp(i*omega*t)]")


def _attrs(long_name: str, units: str) -> Dict[str, str]:
    return {"long_name": long_name, "units": units} if units else {"long_name": long_name}


def _coords(result: Any, flows: Any, has_flow_axis: bool, leading: Optional[int]) -> Dict[str, Any]:
    given = flows is not None
    if given:
        flows_checked = check_flows(flows)
        mach_k = getattr(flows, "mach_k", None)
        semichord = getattr(flows, "semichord", None)
        flows = flows_checked
    else:
        flows = getattr(result, "flows", None)
        if flows is None:
            return {}
        mach_k = getattr(flows, "mach_k", None)
        semichord = getattr(flows, "semichord", None)
    want = leading if has_flow_axis else 1
    if len(flows) != want:
        what = f"{want} entries of the flow axis" if has_flow_axis else "one flow"
        raise ValueError(f"flows: {len(flows)} flows for a result of {what}")
    dims = (_dims.FLOW,) if has_flow_axis else ()

    def values(column):
        return list(column) if has_flow_axis else column[0]

    Ks, Ms = [f[0] for f in flows], [f[1] for f in flows]
    coords = {
        "K": (dims, values(Ks), {"long_name": "wavenumber: phase per unit length of the "
                                              "coordinates as passed"}),
        "M": (dims, values(Ms), {"long_name": "Mach number"}),
    }
    if mach_k is not None and len(mach_k) == len(flows):
        attrs = {"long_name": "reduced frequency omega*b/U, b the semi-chord"}
        if semichord is not None:
            attrs["semichord"] = float(semichord)
        coords["k"] = (dims, values([mk[1] for mk in mach_k]), attrs)
    return coords


def dataset(result: Any, split: bool = False, flows: Any = None) -> Any:
    """The xarray.Dataset of `result`; see `Result.to_xarray`."""
    import xarray as xr  # only now: the package itself needs no xarray

    arrays = result.arrays()  # the public arrays: a lazy result's own graph
    has_flow_axis = bool(getattr(result, "has_flow_axis", False))
    leading = arrays[0].shape[0] if has_flow_axis else None
    variables = {}
    if split:
        for o, a in zip(OUTPUTS, arrays):
            variables[o.name] = xr.Variable(_dims.of(o.name, a.ndim, has_flow_axis), a,
                                            _attrs(o.long_name, o.units),
                                            encoding={"_FillValue": None})
    else:
        for j in JOINED:
            first = arrays[j.slots[0]]
            value = exact_complex(first, arrays[j.slots[1]]) if j.is_complex else first
            variables[j.name] = xr.Variable(_dims.of(OUTPUT_NAMES[j.slots[0]], first.ndim,
                                                     has_flow_axis),
                                            value, _attrs(j.meaning, j.units))
    coords = {}
    for name, (dims, value, attrs) in _coords(result, flows, has_flow_axis, leading).items():
        coords[name] = xr.Variable(dims, value, attrs, encoding={"_FillValue": None})
    attrs = {"time_convention": TIME_CONVENTION, "sdpminf_version": __version__,
             "reference_digest": __reference_digest__}
    return xr.Dataset(variables, coords, attrs)


def join_complex(ds: Any) -> Any:
    """`ds` with each pair of real parts (``src_re``, ``src_im``, ...) replaced by
    its complex variable (``src``, ...), whose parts are exactly those bits.

    Parameters
    ----------
    ds : xarray.Dataset
        As `Result.to_xarray(split=True)` makes it, or as read back from
        netCDF (``xarray.open_dataset(path, engine="h5netcdf")``); lazy
        (dask) variables stay lazy.

    Returns
    -------
    xarray.Dataset
        A new dataset; pairs that are not both there are left as they are.

    Examples
    --------
    >>> import numpy as np, sdpminf
    >>> r = sdpminf.Result(*[np.array([[-0.0, np.inf]])] * len(sdpminf.Result.names))
    >>> ds = sdpminf.join_complex(r.to_xarray(split=True))
    >>> np.signbit(ds.src.values.real[0, 0]), ds.src.values.imag[0, 1]
    (True, inf)
    """
    import xarray as xr

    out = ds.copy()
    for j in JOINED:
        if not j.is_complex:
            continue
        re_name, im_name = (OUTPUT_NAMES[k] for k in j.slots)
        if re_name not in ds.variables or im_name not in ds.variables:
            continue
        re, im = ds[re_name], ds[im_name]
        if re.dims != im.dims:
            raise ValueError(f"{re_name} has dimensions {re.dims} and {im_name} {im.dims}")

        def data(v):
            d = v.data
            return d if hasattr(d, "map_blocks") else v.values

        out[j.name] = xr.DataArray(exact_complex(data(re), data(im)), dims=re.dims,
                                   coords=re.coords, attrs=_attrs(j.meaning, j.units))
        out = out.drop_vars([re_name, im_name])
    return out
