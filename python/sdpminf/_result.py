"""The Result type: the real outputs of a call and their complex copies, and
LazyResult, its lazy arrays; both take their outputs from _slots."""

from __future__ import annotations

import inspect
import keyword
import math
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np

from . import _pool, _slots
from ._flutter import like
from ._labels import dataset
from ._slots import COMPLEX_NAMES, JOINED, JOINED_NAMES, OUTPUT_NAMES
from ._system import check_memory
from ._validation import REQUIRED


def _no_zarr_writer(result: Any, path: Any, **options: Any) -> Any:
    raise RuntimeError("Result.to_zarr: the package's store writer is not set "
                       "(import sdpminf, not its modules alone)")


#: What Result.to_zarr calls: sdpminf.dask.to_zarr, set by the package's top
#: (sdpminf/__init__.py), which imports the Dask front end only when a result
#: is written; the results themselves sit below that front end.
zarr_writer: Callable[..., Any] = _no_zarr_writer


def _parameters_doc(rows: Any, indent: str) -> str:
    """A docstring's Parameters of arrays, (name, panel set, dtype) in order, in
    groups of one panel set and dtype, each shaped like its set's steady matrices."""
    groups: List[Tuple[Tuple[str, str], List[str]]] = []
    for name, panel_set, dtype in rows:
        if groups and groups[-1][0] == (panel_set, dtype):
            groups[-1][1].append(name)
        else:
            groups.append(((panel_set, dtype), [name]))
    lines = []
    for (panel_set, dtype), names in groups:
        steady = " and ".join(f"``{n}``" for n in _slots.inputs_of(panel_set, _slots.PAIR))
        lines += [f"{indent}{', '.join(names)} : ndarray of {dtype}",
                  f"{indent}    Shaped like {steady}."]
    return "\n".join(lines)


def _signature(names: Tuple[str, ...]) -> inspect.Signature:
    kind = inspect.Parameter.POSITIONAL_OR_KEYWORD
    return inspect.Signature([inspect.Parameter(n, kind) for n in names])


_FIRST_RE, _FIRST_IM = (OUTPUT_NAMES[k] for k in next(j.slots for j in JOINED if j.is_complex))
_JOINED_SIGNATURE = _signature(JOINED_NAMES)
_JOINED_DTYPES = tuple(np.dtype(j.dtype) for j in JOINED)


# Result.__init__: the outputs, in slot order or by name, then what a result
# holds beside them. Its code is made from the slot table's names, as
# dataclasses make theirs, so that it costs what one written out does (a
# result is made at every call that allocates one).
_INIT = """\
def __init__(self, {outputs}):
    s = object.__setattr__
{set_outputs}
    s(self, "flows", None)
    s(self, "has_flow_axis", False)
    s(self, "_complex", {{}})
    # The spans of the inputs and of these arrays a call last found not to
    # overlap: a call on the same memory need not look again.
    s(self, "_checked_spans", None)
    # The arrays of a complex result the real ones are views of (from_complex), or None.
    s(self, "_direct", None)
    # The threads of the call that filled it, which also make its complex copies.
    s(self, "_threads", None)
"""


def _init_of(names: Tuple[str, ...]) -> Callable[..., None]:
    if not all(n.isidentifier() and not keyword.iskeyword(n) for n in names):
        raise ValueError(f"output names that are no Python names: {names}")
    code = _INIT.format(outputs=", ".join(names),
                        set_outputs="\n".join(f"    s(self, {n!r}, {n})" for n in names))
    scope: Dict[str, Any] = {}
    exec(code, scope)  # the names are the slot table's own, checked above
    init = scope["__init__"]
    init.__qualname__ = "Result.__init__"
    init.__module__ = __name__
    return init


def _in_order(signature: inspect.Signature, what: str, arrays: Tuple[Any, ...],
              by_name: Dict[str, Any]) -> Tuple[Any, ...]:
    """The arrays given positionally in slot order and by name, in slot order."""
    try:
        bound = signature.bind(*arrays, **by_name)
    except TypeError as e:
        raise TypeError(f"{what}: {e} (it takes {', '.join(signature.parameters)})") from None
    return tuple(bound.arguments.values())


class Result:
    __doc__ = f"""The real outputs of a call, and their complex copies.

    Parameters
    ----------
{_parameters_doc(((o.name, o.panel_set, "float64") for o in _slots.OUTPUTS), "    ")}

    Given in slot order (as `names` lists them), or by name.

    Attributes
    ----------
    {', '.join(COMPLEX_NAMES)} : ndarray of complex128
        ``{_FIRST_RE} + i {_FIRST_IM}`` and so on, with real and imaginary parts that
        are exactly the output bits (inf, nan and signed zeros kept). Each is
        a new array, a copy made at its first use after the call that filled
        this result and kept until the next one: writing into it does not
        change the real arrays, nor writing into those change it. A result
        made by `from_complex` (or by a call with ``complex=True``) holds
        these arrays themselves, and its real arrays are their ``.real`` and
        ``.imag`` views.
    names : tuple of str
        The outputs' names, in slot order.
    flows : list of (K, M) or None
        The flows of a result of a sweep step, `mach_sweep`, ``sdpminf.dask``
        or a store, one per entry of the leading axis when `has_flow_axis` is
        true (a `Flows`, with the (M, k) of each, for flows of `flutter_grid`);
        None for a numpy `unsteady_subsonic` result.
    has_flow_axis : bool
        Whether the arrays have a leading axis of one entry per flow.
    sweep : bool
        The same as `has_flow_axis`, its name in earlier releases.

    Examples
    --------
    >>> import sdpminf
    >>> out = sdpminf.Result.empty((40, 40, 40, 40), (40, 40, 25, 40))
    >>> r = sdpminf.unsteady_subsonic(..., out=out)    # doctest: +SKIP
    """

    __slots__ = OUTPUT_NAMES + ("flows", "has_flow_axis", "_complex", "_checked_spans", "_direct",
                                "_threads")

    names = OUTPUT_NAMES

    __init__ = _init_of(OUTPUT_NAMES)

    def __setattr__(self, name: str, value: Any) -> None:
        object.__setattr__(self, name, value)
        if name in OUTPUT_NAMES:
            self._complex.clear()
            object.__setattr__(self, "_direct", None)  # no longer views of them

    @property
    def sweep(self) -> bool:
        """The same as `has_flow_axis`, its name in earlier releases."""
        return self.has_flow_axis

    @sweep.setter
    def sweep(self, value: bool) -> None:
        self.has_flow_axis = value

    @classmethod
    def from_complex(cls, *arrays: Any, **by_name: Any) -> "Result":
        if by_name or len(arrays) != len(JOINED):
            arrays = _in_order(_JOINED_SIGNATURE, "Result.from_complex", arrays, by_name)
        for j, dtype, a in zip(JOINED, _JOINED_DTYPES, arrays):
            if not isinstance(a, np.ndarray) or a.dtype != dtype:
                raise TypeError(f"{j.name}: expected a {dtype} numpy.ndarray, "
                                f"got {getattr(a, 'dtype', type(a).__name__)}")
        parts = []
        for j, a in zip(JOINED, arrays):
            parts += (a.real, a.imag) if j.is_complex else (a,)
        r = cls(*parts)
        object.__setattr__(r, "_direct", tuple(arrays))
        return r

    from_complex.__func__.__doc__ = f"""\
        A result held in complex arrays, which a call with ``out=`` fills directly.

        Parameters
        ----------
{_parameters_doc(((j.name, j.panel_set, j.dtype) for j in JOINED), "        ")}

        Given in this order, or by name.

        Returns
        -------
        Result
            Its `{"`, `".join(COMPLEX_NAMES)}` are these arrays (no copy), and
            ``{_FIRST_RE}``, ``{_FIRST_IM}``, ... their ``.real`` and ``.imag`` views.

        Examples
        --------
        >>> import numpy as np, sdpminf
        >>> out = sdpminf.Result.from_complex(np.empty((2, 3, 4, 5), complex),
        ...                                   np.empty((2, 3, 4, 5), complex),
        ...                                   np.empty((2, 3, 1, 6), complex))
        >>> out.src_re.shape, out.src_re.base is out.src
        ((2, 3, 4, 5), True)
        """
    from_complex.__func__.__signature__ = inspect.Signature(  # type: ignore[attr-defined]
        [inspect.Parameter("cls", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
        + list(_JOINED_SIGNATURE.parameters.values()))

    def __repr__(self) -> str:
        shapes = ", ".join(f"{n}={getattr(getattr(self, n), 'shape', '?')}"
                           for n in (OUTPUT_NAMES[j.slots[0]] for j in JOINED))
        return f"sdpminf.Result({shapes})"

    @classmethod
    def empty(cls, source_doublet_shape: Any = REQUIRED, doublet_only_shape: Any = REQUIRED,
              *, shape_a: Any = REQUIRED, shape_b: Any = REQUIRED) -> "Result":
        """An uninitialised result for steady matrices of the given shapes.

        Parameters
        ----------
        source_doublet_shape : tuple of int
            Shape of the source-and-doublet steady matrices (``src_steady``
            and ``dbl_steady``).
        doublet_only_shape : tuple of int
            Shape of the doublet-only steady matrix (``dd_steady``).
        shape_a, shape_b : tuple of int
            Their names in earlier releases, kept for compatibility.

        Returns
        -------
        Result

        Raises MemoryError, naming the shape, for arrays beyond the memory
        available, as a call does for the result it makes.
        """
        given = {}
        for name, new, old_name, old in (
                ("source_doublet_shape", source_doublet_shape, "shape_a", shape_a),
                ("doublet_only_shape", doublet_only_shape, "shape_b", shape_b)):
            if new is not REQUIRED and old is not REQUIRED:
                raise TypeError(f"Result.empty: {name} given twice (also as {old_name}, "
                                "its earlier name)")
            if new is REQUIRED and old is REQUIRED:
                raise TypeError(f"Result.empty: missing {name}")
            # Named in messages as the caller named it.
            given[name] = (name, new) if old is REQUIRED else (old_name, old)
        shapes = {_slots.SOURCE_DOUBLET: given["source_doublet_shape"],
                  _slots.DOUBLET_ONLY: given["doublet_only_shape"]}
        new_arrays = []
        for panel_set, (name, shape) in shapes.items():
            outputs = _slots.outputs_of(panel_set)
            size = math.prod((shape,) if isinstance(shape, int) else shape)
            new_arrays.append((name, _slots.listed(OUTPUT_NAMES[o] for o in outputs),
                               len(outputs) * size))
        check_memory(new_arrays)
        return cls(*(np.empty(s) for s in _slots.by_panel_set(
            shapes[_slots.SOURCE_DOUBLET][1], shapes[_slots.DOUBLET_ONLY][1])))

    def arrays(self) -> List[Any]:
        """The real outputs, in the routine's order (that of `names`)."""
        return [getattr(self, n) for n in OUTPUT_NAMES]

    def to_zarr(self, path: Any, **options: Any) -> Any:
        """Writes the real outputs, the flows and the shapes to a zarr group at `path`.

        Dask arrays are written chunk by chunk, never whole in one process;
        ``sdpminf.dask.open_zarr(path)`` reads the group back. Needs Dask and
        zarr; `options` and the details are those of ``sdpminf.dask.to_zarr``.
        """
        return zarr_writer(self, path, **options)

    def to_xarray(self, split: bool = False, flows: Any = None) -> Any:
        return dataset(self, split, flows)

    to_xarray.__doc__ = f"""The outputs as a labelled ``xarray.Dataset`` (Debian's python3-xarray).

        Parameters
        ----------
        split : bool, optional
            False (the default): complex variables ``{"``, ``".join(COMPLEX_NAMES)}``,
            each exactly the bits of its real and imaginary parts. True: the
            real variables ``{OUTPUT_NAMES[0]}`` ... ``{OUTPUT_NAMES[-1]}``, written to netCDF
            without a fill value, so that ``ds.to_netcdf(path,
            engine="h5netcdf")`` and ``xarray.open_dataset`` give back every
            bit; ``sdpminf.join_complex`` joins them again.
        flows : sequence of (K, M), optional
            The flows, for a result that does not carry them (a numpy
            `unsteady_subsonic` result); None (the default) takes `flows`.

        Returns
        -------
        xarray.Dataset
            Dimensions ``flow`` (a sweep's leading axis), ``point_row``,
            ``point_col``, ``panel_row``, ``panel_col``, ``doublet_row``,
            ``doublet_col`` (``point``, ``panel``, ``doublet`` for 2-D
            matrices); coordinates K and M (along ``flow``, or scalars for
            one flow) where the flows are known, and the reduced frequency
            ``k`` for flows made from Mach numbers and reduced frequencies
            (``sdpminf.flutter_grid``); attributes ``time_convention``
            (e^{{i omega t}}), ``sdpminf_version`` and ``reference_digest``.
            The variables of a lazy result are lazy (dask) arrays.
        """

    def _filled(self, threads: Optional[int] = None) -> None:
        self._complex.clear()
        if threads != self._threads:
            object.__setattr__(self, "_threads", threads)

    def _complex_of(self, key: str) -> Any:
        if self._direct is not None:
            return self._direct[_JOINED_INDEX[key]]
        c = self._complex.get(key)
        if c is None:
            re, im = _PARTS[key]
            c = self._complex[key] = _pool.exact_complex(getattr(self, re), getattr(self, im),
                                                         self._threads)
        return c


def empty_joined(shapes: Any) -> List[np.ndarray]:
    """New arrays of a complex result, of these shapes: complex128 for a complex
    pair, float64 for an output without an imaginary part."""
    return [np.empty(s, dtype) for s, dtype in zip(shapes, _JOINED_DTYPES)]


_JOINED_INDEX = {j.name: i for i, j in enumerate(JOINED)}
_PARTS = {j.name: tuple(OUTPUT_NAMES[k] for k in j.slots) for j in JOINED if j.is_complex}


def _complex_property(name: str, meaning: str) -> property:
    def get(self: Result) -> Any:
        return self._complex_of(name)

    get.__name__ = name
    get.__doc__ = f"{meaning[0].upper()}{meaning[1:]}, complex128 (a copy; see the class notes)."
    return property(get)


for _j in JOINED:
    if _j.is_complex:
        setattr(Result, _j.name, _complex_property(_j.name, _j.meaning))
del _j


class LazyResult(Result):
    """A Result of dask arrays: with the Plan that built them (sdpminf.dask's
    unsteady_subsonic and sweep) or what the store they were read from records
    (open_zarr's).

    Attributes
    ----------
    stored : dict or None
        The attributes the store records (open_zarr's results).
    missing_flows : list of int or None
        The flows (indices into `flows`) not wholly written in an incomplete
        store read with allow_incomplete=True; [] for a complete one.
    missing_chunks : dict or None
        For each array with chunks not written, their chunk indices.
    """

    __slots__ = ("_plan", "stored", "missing_flows", "missing_chunks")

    def __init__(self, *arrays: Any, **by_name: Any) -> None:
        super().__init__(*arrays, **by_name)
        s = object.__setattr__
        s(self, "_plan", None)
        s(self, "stored", None)
        s(self, "missing_flows", None)
        s(self, "missing_chunks", None)


def with_flows(result: Result, flows: Any, leading: bool) -> Result:
    """`result`, its flows and whether its arrays have a leading axis of flows set."""
    result.flows = None if flows is None else like(flows, [tuple(f) for f in flows])
    result.has_flow_axis = leading
    return result


def plan_of(result: Any) -> Any:
    """The Plan that built the lazy arrays of `result`, or None where it has
    none or its arrays were replaced since."""
    plan = getattr(result, "_plan", None)
    if plan is None:
        return None
    if [getattr(a, "name", None) for a in result.arrays()] == plan.names:
        return plan
    return None
