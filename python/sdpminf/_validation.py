"""Checking the arguments of a call before anything runs.

Every check raises TypeError or ValueError naming the argument. Array checks
read only the type, ``.dtype`` and ``.shape`` of an array, so they copy
nothing and compute nothing of the lazy arrays the Dask front end passes.
"""

from __future__ import annotations

import math
import numbers
import operator
from typing import Any, List, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _slots

Array = npt.NDArray[np.float64]
Real = Union[float, int, np.floating, np.integer, npt.NDArray[Any]]

INT_MAX = 2**31 - 1
F64 = np.dtype(np.float64)
Masked = np.ma.MaskedArray
NUMPY = (np.ndarray,)

GRID_NAMES = _slots.POINT_NAMES
STEADY_NAMES = _slots.STEADY_NAMES
INPUT_NAMES = _slots.INPUT_NAMES
# The arrays of each panel set, all None when the set is empty.
SOURCE_DOUBLET_INPUTS = _slots.inputs_of(_slots.SOURCE_DOUBLET)
DOUBLET_ONLY_INPUTS = _slots.inputs_of(_slots.DOUBLET_ONLY)
# The point grids' arrays of each grid.
RECEIVING_POINTS = _slots.inputs_of(_slots.RECEIVING, _slots.POINT)
SOURCE_DOUBLET_POINTS = _slots.inputs_of(_slots.SOURCE_DOUBLET, _slots.POINT)
DOUBLET_ONLY_POINTS = _slots.inputs_of(_slots.DOUBLET_ONLY, _slots.POINT)


def _picker(names: Tuple[str, ...]) -> Any:
    """What takes the inputs `names` out of the inputs in slot order, as a tuple."""
    return operator.itemgetter(*(_SLOT[n] for n in names))


_SLOT = {name: k for k, name in enumerate(INPUT_NAMES)}
_SOURCE_DOUBLET_INPUTS_OF = _picker(SOURCE_DOUBLET_INPUTS)
_DOUBLET_ONLY_INPUTS_OF = _picker(DOUBLET_ONLY_INPUTS)
_RECEIVING_POINTS_OF = _picker(RECEIVING_POINTS)
_SOURCE_DOUBLET_POINTS_OF = _picker(SOURCE_DOUBLET_POINTS)
_DOUBLET_ONLY_POINTS_OF = _picker(DOUBLET_ONLY_POINTS)


def describe(value: Any) -> str:
    if isinstance(value, np.ndarray):
        return f"a {type(value).__name__} of dtype {value.dtype} and shape {value.shape}"
    return type(value).__name__


def _type_names(array_types: Tuple[type, ...]) -> str:
    return " or ".join(f"{t.__module__}.{t.__qualname__}" for t in array_types)


class Layout:
    """What the shapes of a call say: counts and output shapes."""

    __slots__ = ("counts", "source_doublet_shape", "doublet_only_shape")

    def __init__(self, counts, source_doublet_shape, doublet_only_shape):
        self.counts: Tuple[int, ...] = counts  # two a point grid, as _slots.COUNTS
        self.source_doublet_shape: Tuple[int, ...] = source_doublet_shape
        self.doublet_only_shape: Tuple[int, ...] = doublet_only_shape

    def __repr__(self) -> str:
        return (f"Layout(counts={self.counts}, source_doublet_shape={self.source_doublet_shape}, "
                f"doublet_only_shape={self.doublet_only_shape})")

    def output_shapes(self, complex: bool = False) -> List[Tuple[int, ...]]:
        """The shape of each output (or complex output), in slot order."""
        return _slots.by_panel_set(self.source_doublet_shape, self.doublet_only_shape, complex)


def plain(name: str, a: np.ndarray) -> np.ndarray:
    """`a` as a numpy.ndarray itself, whatever its class says.

    A subclass may answer ``.shape``, ``.dtype`` or ``.flags`` with anything,
    and an object may claim to be an array through ``__class__``; the base
    class's own view of the object reads the memory's true layout, or fails
    if there is no array. Every check and every pointer comes from this view.
    """
    if type(a) is np.ndarray:
        return a
    try:
        return np.ndarray.view(a, np.ndarray)
    except TypeError:
        raise TypeError(f"{name}: expected a numpy.ndarray of float64, got {type(a).__name__} "
                        "(which claims to be one)") from None


def array_shape(name: str, a: Any, array_types: Tuple[type, ...]) -> Tuple[int, ...]:
    """The shape of `a` once it is known to be a float64 array of `array_types`."""
    if isinstance(a, Masked):
        raise TypeError(f"{name}: masked arrays are not accepted (the routine would ignore "
                        "the mask); pass a plain array, e.g. .filled(value)")
    if isinstance(a, np.ndarray):
        a = plain(name, a)
    elif not isinstance(a, array_types):
        raise TypeError(f"{name}: expected a {_type_names(array_types)} of float64, "
                        f"got {type(a).__name__}")
    if a.dtype != F64:
        raise TypeError(f"{name}: expected dtype float64, got {a.dtype}")
    if array_types is not NUMPY and not all(type(d) is int for d in a.shape):
        raise ValueError(f"{name}: shape {a.shape} is not known (compute the chunk sizes first)")
    return a.shape


def _shapes(arrays: Sequence[Any], array_types: Tuple[type, ...]) -> List[Any]:
    """The shapes of the inputs (None for None), each checked to be a float64 array."""
    fast = array_types is NUMPY
    shapes = []
    for name, a in zip(INPUT_NAMES, arrays):
        if a is None:
            shapes.append(None)
        elif fast and type(a) is np.ndarray and a.dtype is F64:
            shapes.append(a.shape)
        else:
            shapes.append(array_shape(name, a, array_types))
    return shapes


def _panel_set_is_none(names: Tuple[str, ...], values: Sequence[Any]) -> bool:
    nones = 0
    for v in values:
        if v is None:
            nones += 1
    if nones == 0:
        return False
    if nones == len(values):
        return True
    first = next(n for n, v in zip(names, values) if v is None)
    raise TypeError(f"{first}: None stands for an empty panel set and needs every one of "
                    f"{', '.join(names)} to be None")


def _grid_shape(names: Tuple[str, ...], shapes: Sequence[Tuple[int, ...]]) -> Tuple[int, int]:
    first = shapes[0]
    for name, s in zip(names, shapes):
        if len(s) != 2:
            raise ValueError(f"{name}: expected a 2-D array, got shape {s}")
        if s != first:
            raise ValueError(f"{name}: expected shape {first} like {names[0]}, got {s}")
    return first


def _steady_shape(name: str, s: Tuple[int, ...], four: Tuple[int, ...],
                  two: Tuple[int, int]) -> Tuple[int, ...]:
    if s == four or s == two:
        return s
    if len(s) not in (2, 4):
        raise ValueError(f"{name}: expected a 4-D {four} or 2-D {two} array, got shape {s}")
    raise ValueError(f"{name}: expected shape {four} or {two}, got {s}")


def layout(*arrays: Any, array_types: Tuple[type, ...] = NUMPY) -> Layout:
    """Checks the types, dtypes and shapes of the inputs, in the routine's order.

    `array_types` are the array types accepted (numpy arrays alone unless
    given; the Dask front end adds its lazy arrays). Raises TypeError or
    ValueError naming the argument.
    """
    no_source_doublet, no_doublet_only = panel_sets(arrays)
    return layout_of(_shapes(arrays, array_types), no_source_doublet, no_doublet_only)


def panel_sets(arrays: Sequence[Any]) -> Tuple[bool, bool]:
    """Whether each panel set of the inputs is empty (all None); TypeError for a mix."""
    return (_panel_set_is_none(SOURCE_DOUBLET_INPUTS, _SOURCE_DOUBLET_INPUTS_OF(arrays)),
            _panel_set_is_none(DOUBLET_ONLY_INPUTS, _DOUBLET_ONLY_INPUTS_OF(arrays)))


def layout_of(shapes: Sequence[Any], no_source_doublet: bool, no_doublet_only: bool) -> Layout:
    """The checks of `layout` that follow the types: the shapes of the inputs
    (None for None) agree, and every count fits the library."""
    mc, nc = _grid_shape(RECEIVING_POINTS, _RECEIVING_POINTS_OF(shapes))
    mp, np_ = ((0, 0) if no_source_doublet
               else _grid_shape(SOURCE_DOUBLET_POINTS, _SOURCE_DOUBLET_POINTS_OF(shapes)))
    md, nd = ((0, 0) if no_doublet_only
              else _grid_shape(DOUBLET_ONLY_POINTS, _DOUBLET_ONLY_POINTS_OF(shapes)))
    if max(mc, nc, mp, np_, md, nd) > INT_MAX:
        for name, n in (("mc", mc), ("nc", nc), ("mp", mp), ("np", np_), ("md", md), ("nd", nd)):
            if n > INT_MAX:
                raise ValueError(f"{name} = {n} does not fit a 32-bit signed int")
    nq, na, nb = mc * nc, mp * np_, md * nd
    if max(nq, na, nb, nq * na, nq * nb) > INT_MAX:
        for name, what, n in (("xc", "mc*nc receiving points", nq),
                              ("xp", "mp*np source-and-doublet panels", na),
                              ("xd", "md*nd doublet-only panels", nb),
                              ("src_steady", "(mc*nc)*(mp*np) elements", nq * na),
                              ("dd_steady", "(mc*nc)*(md*nd) elements", nq * nb)):
            if n > INT_MAX:
                raise ValueError(f"{name}: {n} {what} is more than the library can index "
                                 f"(2**31 - 1)")
    source_doublet_shape = doublet_only_shape = None
    if not no_source_doublet:
        source_doublet_shape = _steady_shape("src_steady", shapes[_SLOT["src_steady"]],
                                             (mc, nc, mp, np_), (nq, na))
        dbl_shape = shapes[_SLOT["dbl_steady"]]
        if dbl_shape != source_doublet_shape:
            raise ValueError(f"dbl_steady: expected shape {source_doublet_shape} like src_steady, "
                             f"got {dbl_shape}")
    if not no_doublet_only:
        doublet_only_shape = _steady_shape("dd_steady", shapes[_SLOT["dd_steady"]],
                                           (mc, nc, md, nd), (nq, nb))
    # An empty set's outputs take the other set's form.
    if source_doublet_shape is None or doublet_only_shape is None:
        given = source_doublet_shape or doublet_only_shape
        two_d = given is not None and len(given) == 2
        empty = (nq, 0) if two_d else (mc, nc, 0, 0)
        source_doublet_shape = source_doublet_shape or empty
        doublet_only_shape = doublet_only_shape or empty
    return Layout((mc, nc, mp, np_, md, nd), source_doublet_shape, doublet_only_shape)


def real(name: str, value: Any) -> float:
    """`value` as a float if it is a real number, else TypeError naming `name`.

    Real numbers are Python int and float (not bool), numpy real scalars and
    0-d real arrays. A Python int too large for a double is a ValueError.
    """
    t = type(value)
    if t is float:
        return value
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name}: expected a real number, got a bool ({value!r})")
    if isinstance(value, np.ndarray):
        if value.ndim != 0 or value.dtype.kind not in "fiu" or isinstance(value, Masked):
            raise TypeError(f"{name}: expected a real number or a 0-d real array, "
                            f"got {describe(value)}")
        value = value[()]
    elif not isinstance(value, numbers.Real):
        raise TypeError(f"{name}: expected a real number (int, float, a numpy real scalar or "
                        f"a 0-d real array), got {describe(value)}")
    try:
        return float(value)
    except OverflowError:
        raise ValueError(f"{name}: an integer of {int(value).bit_length()} bits is too large "
                         "for a double") from None


class _Required:
    """The default of K and M in the signatures: an argument that must be given."""

    def __repr__(self) -> str:
        return "<required>"


REQUIRED: Any = _Required()

# Lower-case keywords that name a flow the routine does not take.
_FLOW_MISTAKES = {
    "k": "k: the routine takes K, the wavenumber per unit length of the coordinates as "
         "passed, not the reduced frequency k = omega*b/U; sdpminf.wavenumber(mach, k, "
         "length=b) converts one",
    "m": "m: the Mach number is M (upper case)",
}


def single_flow(K: Any, M: Any, options: dict) -> Tuple[float, float]:
    """K and M of a call as floats, checked by `subsonic`; a keyword `k` or `m`
    given in their place is named."""
    for wrong in _FLOW_MISTAKES:
        if wrong in options:
            raise TypeError(_FLOW_MISTAKES[wrong])
    for name, value in (("K", K), ("M", M)):
        if value is REQUIRED:
            raise TypeError(f"missing the flow's {name} (K, the wavenumber, and M, the Mach "
                            "number, are both required)")
    K, M = real("K", K), real("M", M)
    subsonic("", K, M)
    return K, M


def subsonic(where: str, K: float, M: float) -> None:
    """ValueError unless K and M are finite and |M| < 1: the method is subsonic.

    `where` names the flow (``flows[3]``), or is empty for the K and M of one call.
    """
    at = f"{where} " if where else ""
    if not math.isfinite(K):
        raise ValueError(f"{at}K: {K} is not finite")
    if not math.isfinite(M):
        raise ValueError(f"{at}M: {M} is not finite")
    if not -1.0 < M < 1.0:
        hint = ""
        if where and -1.0 < K < 1.0:
            hint = (" (is this a (Mach, k) pair? flows are (K, M): "
                    "sdpminf.flutter_grid converts Mach numbers and reduced frequencies)")
        raise ValueError(f"{at}M: {M} is not subsonic; the method needs |M| < 1{hint}")


def _not_a_pair(i: int, flow: Any) -> TypeError:
    return TypeError(f"flows[{i}]: expected a (K, M) pair of real numbers, got {describe(flow)}")


def check_flows(flows: Any) -> List[Tuple[float, float]]:
    """The (K, M) pairs of `flows` as floats, each finite and subsonic (`subsonic`);
    errors name `flows` and the index."""
    if flows is None or isinstance(flows, (str, bytes, bytearray, dict)):
        raise TypeError(f"flows: expected a sequence of (K, M) pairs, got {describe(flows)}")
    try:
        items = iter(flows)
    except TypeError:
        raise TypeError(f"flows: expected a sequence of (K, M) pairs, got {describe(flows)}") from None
    pairs = []
    for i, flow in enumerate(items):
        if (isinstance(flow, (str, bytes, bytearray, dict, set, frozenset, Masked))
                or (isinstance(flow, np.ndarray) and flow.ndim != 1)):
            raise _not_a_pair(i, flow)
        try:
            n = len(flow)
        except TypeError:
            raise _not_a_pair(i, flow) from None
        if n != 2:
            raise ValueError(f"flows[{i}]: expected a (K, M) pair, got {n} values")
        try:
            K, M = flow
        except (TypeError, ValueError):
            raise _not_a_pair(i, flow) from None
        K, M = real(f"flows[{i}] K", K), real(f"flows[{i}] M", M)
        subsonic(f"flows[{i}]", K, M)
        pairs.append((K, M))
    return pairs
