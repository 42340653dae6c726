"""numpy interface to the sdpminf_unsteadyso library: unsteady subsonic influence coefficients.

The C routine validates nothing; this layer checks every argument before the
call and raises TypeError or ValueError naming the argument, so that nothing
a caller passes can crash the interpreter or write outside the arrays.
Non-finite values are not errors: they pass through to the outputs of the
pairs whose formulas use them, as in the library (a NaN result is always the
quiet NaN 0x7ff8000000000000).

Point grids are 2-D float64 arrays: receiving points ``(mc, nc)``,
source-and-doublet panels ``(mp, np)``, doublet-only panels ``(md, nd)``.
Steady matrices are 4-D, ``(mc, nc, mp, np)`` and ``(mc, nc, md, nd)``, or
2-D, ``(mc*nc, mp*np)`` and ``(mc*nc, md*nd)``; the outputs take the shape
of the steady matrices. ``None`` for every array of one panel set means the
set is empty.

Examples
--------
>>> import numpy as np, sdpminf
>>> one, zero = np.ones((1, 1)), np.zeros((1, 1))
>>> r = sdpminf.unsteady_subsonic(one, zero, zero, zero, zero, zero, zero,
...                               None, None, None, np.ones((1, 1)), np.zeros((1, 1)),
...                               None, K=1.0, M=0.5)
>>> r.src                                          # doctest: +SKIP
array([[0.87758256-0.47942554j]])
"""

from __future__ import annotations

import ctypes as _ctypes
import numbers
import operator
import sys
import warnings
from typing import Any, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _pool
from ._library import ENVIRONMENT_VARIABLE, LIBRARY_NAME, load, routine as _routine
from ._version import __version__

__all__ = ["load", "unsteady_subsonic", "sweep", "Sweep", "Result", "CopyWarning",
           "LIBRARY_NAME", "ENVIRONMENT_VARIABLE", "__version__"]

Array = npt.NDArray[np.float64]
Real = Union[float, int, np.floating, np.integer, npt.NDArray[Any]]

_INT_MAX = 2**31 - 1
_F64 = np.dtype(np.float64)
_Masked = np.ma.MaskedArray

GRID_NAMES = ("xc", "yc", "zc", "xp", "yp", "zp", "nxp", "xd", "yd", "zd")
STEADY_NAMES = ("src_steady", "dbl_steady", "dd_steady")
INPUT_NAMES = GRID_NAMES + STEADY_NAMES
# The arrays of each panel set, all None when the set is empty.
_SET_A = ("xp", "yp", "zp", "nxp", "src_steady", "dbl_steady")
_SET_B = ("xd", "yd", "zd", "dd_steady")


class CopyWarning(UserWarning):
    """An input was not C-contiguous or not aligned, and was copied once before the call."""


# --------------------------------------------------------------------------- validation


def _describe(value: Any) -> str:
    if isinstance(value, np.ndarray):
        return f"a {type(value).__name__} of dtype {value.dtype} and shape {value.shape}"
    return type(value).__name__


def _type_names(array_types: Tuple[type, ...]) -> str:
    return " or ".join(f"{t.__module__}.{t.__qualname__}" for t in array_types)


class _Layout:
    """What the shapes of a call say: counts, output shapes, empty panel sets."""

    __slots__ = ("counts", "shape_a", "shape_b", "none_a", "none_b")

    def __init__(self, counts, shape_a, shape_b, none_a, none_b):
        self.counts: Tuple[int, int, int, int, int, int] = counts
        self.shape_a: Tuple[int, ...] = shape_a
        self.shape_b: Tuple[int, ...] = shape_b
        self.none_a: bool = none_a
        self.none_b: bool = none_b

    def __repr__(self) -> str:
        return (f"_Layout(counts={self.counts}, shape_a={self.shape_a}, shape_b={self.shape_b}, "
                f"none_a={self.none_a}, none_b={self.none_b})")


def _check_array(name: str, a: Any, array_types: Tuple[type, ...]) -> None:
    if type(a) is np.ndarray and array_types is _NUMPY:
        if a.dtype != _F64:
            raise TypeError(f"{name}: expected dtype float64, got {a.dtype}")
        return
    if isinstance(a, _Masked):
        raise TypeError(f"{name}: masked arrays are not accepted (the routine would ignore "
                        "the mask); pass a plain array, e.g. .filled(value)")
    if not isinstance(a, array_types):
        raise TypeError(f"{name}: expected a {_type_names(array_types)} of float64, "
                        f"got {type(a).__name__}")
    if a.dtype != _F64:
        raise TypeError(f"{name}: expected dtype float64, got {a.dtype}")
    if array_types is not _NUMPY and not all(type(d) is int for d in a.shape):
        raise ValueError(f"{name}: shape {a.shape} is not known (compute the chunk sizes first)")


def _panel_set_is_none(names: Tuple[str, ...], values: Tuple[Any, ...]) -> bool:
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


def _grid_shape(names: Tuple[str, ...], arrays: Tuple[Any, ...],
                array_types: Tuple[type, ...]) -> Tuple[int, int]:
    shape = None
    for name, a in zip(names, arrays):
        if type(a) is not np.ndarray or array_types is not _NUMPY or a.dtype is not _F64:
            _check_array(name, a, array_types)
        s = a.shape
        if len(s) != 2:
            raise ValueError(f"{name}: expected a 2-D array, got shape {s}")
        if shape is None:
            shape = s
        elif s != shape:
            raise ValueError(f"{name}: expected shape {shape} like {names[0]}, got {s}")
    return shape


def _steady_shape(name: str, a: Any, four: Tuple[int, ...], two: Tuple[int, int],
                  array_types: Tuple[type, ...]) -> Tuple[int, ...]:
    if type(a) is not np.ndarray or array_types is not _NUMPY or a.dtype is not _F64:
        _check_array(name, a, array_types)
    s = a.shape
    if s == four or s == two:
        return s
    if len(s) not in (2, 4):
        raise ValueError(f"{name}: expected a 4-D {four} or 2-D {two} array, got shape {s}")
    raise ValueError(f"{name}: expected shape {four} or {two}, got {s}")


_NUMPY = (np.ndarray,)


def _layout(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src_steady, dbl_steady, dd_steady, *,
            array_types: Tuple[type, ...] = _NUMPY) -> _Layout:
    """Checks the types, dtypes and shapes of the thirteen inputs.

    Reads only the type, ``.dtype``, ``.ndim`` and ``.shape`` of each array,
    so it copies nothing and computes nothing of lazy arrays of
    `array_types`. Raises TypeError or ValueError naming the argument.
    """
    if array_types == _NUMPY:
        array_types = _NUMPY
    none_a = _panel_set_is_none(_SET_A, (xp, yp, zp, nxp, src_steady, dbl_steady))
    none_b = _panel_set_is_none(_SET_B, (xd, yd, zd, dd_steady))
    mc, nc = _grid_shape(("xc", "yc", "zc"), (xc, yc, zc), array_types)
    mp, np_ = (0, 0) if none_a else _grid_shape(("xp", "yp", "zp", "nxp"), (xp, yp, zp, nxp),
                                                array_types)
    md, nd = (0, 0) if none_b else _grid_shape(("xd", "yd", "zd"), (xd, yd, zd), array_types)
    if max(mc, nc, mp, np_, md, nd) > _INT_MAX:
        for name, n in (("mc", mc), ("nc", nc), ("mp", mp), ("np", np_), ("md", md), ("nd", nd)):
            if n > _INT_MAX:
                raise ValueError(f"{name} = {n} does not fit a 32-bit signed int")
    nq, na, nb = mc * nc, mp * np_, md * nd
    if max(nq, na, nb, nq * na, nq * nb) > _INT_MAX:
        for name, what, n in (("xc", "mc*nc receiving points", nq),
                              ("xp", "mp*np source-and-doublet panels", na),
                              ("xd", "md*nd doublet-only panels", nb),
                              ("src_steady", "(mc*nc)*(mp*np) elements", nq * na),
                              ("dd_steady", "(mc*nc)*(md*nd) elements", nq * nb)):
            if n > _INT_MAX:
                raise ValueError(f"{name}: {n} {what} is more than the library can index "
                                 f"(2**31 - 1)")
    shape_a = shape_b = None
    if not none_a:
        shape_a = _steady_shape("src_steady", src_steady, (mc, nc, mp, np_), (nq, na), array_types)
        _check_array("dbl_steady", dbl_steady, array_types)
        if dbl_steady.shape != shape_a:
            raise ValueError(f"dbl_steady: expected shape {shape_a} like src_steady, "
                             f"got {dbl_steady.shape}")
    if not none_b:
        shape_b = _steady_shape("dd_steady", dd_steady, (mc, nc, md, nd), (nq, nb), array_types)
    # An empty set's outputs take the other set's form.
    if shape_a is None or shape_b is None:
        given = shape_a or shape_b
        two_d = given is not None and len(given) == 2
        empty = (nq, 0) if two_d else (mc, nc, 0, 0)
        shape_a, shape_b = shape_a or empty, shape_b or empty
    return _Layout((mc, nc, mp, np_, md, nd), shape_a, shape_b, none_a, none_b)


def _real(name: str, value: Any) -> float:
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
        if value.ndim != 0 or value.dtype.kind not in "fiu" or isinstance(value, _Masked):
            raise TypeError(f"{name}: expected a real number or a 0-d real array, "
                            f"got {_describe(value)}")
        value = value[()]
    elif not isinstance(value, numbers.Real):
        raise TypeError(f"{name}: expected a real number (int, float, a numpy real scalar or "
                        f"a 0-d real array), got {_describe(value)}")
    try:
        return float(value)
    except OverflowError:
        raise ValueError(f"{name}: an integer of {int(value).bit_length()} bits is too large "
                         "for a double") from None


def _not_a_pair(i: int, flow: Any) -> TypeError:
    return TypeError(f"flows[{i}]: expected a (K, M) pair of real numbers, got {_describe(flow)}")


def _check_flows(flows: Any) -> List[Tuple[float, float]]:
    """The (K, M) pairs of `flows` as floats; errors name `flows` and the index."""
    if flows is None or isinstance(flows, (str, bytes, bytearray, dict)):
        raise TypeError(f"flows: expected a sequence of (K, M) pairs, got {_describe(flows)}")
    try:
        items = iter(flows)
    except TypeError:
        raise TypeError(f"flows: expected a sequence of (K, M) pairs, got {_describe(flows)}") from None
    pairs = []
    for i, flow in enumerate(items):
        if (isinstance(flow, (str, bytes, bytearray, dict, set, frozenset, _Masked))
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
        pairs.append((_real(f"flows[{i}] K", K), _real(f"flows[{i}] M", M)))
    return pairs


def _check_threads(threads: Any) -> int:
    if threads is None:
        return _pool.default_threads()
    if isinstance(threads, (bool, np.bool_)):
        raise TypeError(f"threads: expected None or a whole number, got a bool ({threads!r})")
    try:
        n = operator.index(threads)
    except TypeError:
        raise TypeError(f"threads: expected None or a whole number, got {_describe(threads)}") from None
    if n < 1:
        raise ValueError(f"threads: expected None (every core) or a whole number of at least 1, "
                         f"got {n}")
    return n


# --------------------------------------------------------------------------- results


def _exact_complex(re: Any, im: Any) -> Any:
    """complex128 whose real and imaginary parts are exactly the bits of re and im."""
    if isinstance(re, np.ndarray) and isinstance(im, np.ndarray):
        c = np.empty(re.shape, np.complex128)
        c.real[...] = re
        c.imag[...] = im
        return c
    if hasattr(re, "map_blocks"):  # a lazy array: the same, block by block
        return re.map_blocks(_exact_complex, im, dtype=np.complex128)
    raise TypeError(f"complex results need numpy arrays, not {type(re).__name__}")


_OUT_NAMES = ("src_re", "src_im", "dbl_re", "dbl_im", "dd_re", "dd_im")


class Result:
    """The six real outputs of a call, and their complex copies.

    Parameters
    ----------
    src_re, src_im, dbl_re, dbl_im : ndarray
        Shaped like the source-and-doublet steady matrices.
    dd_re, dd_im : ndarray
        Shaped like the doublet-only steady matrix.

    Attributes
    ----------
    src, dbl, dd : ndarray of complex128
        ``src_re + i src_im`` and so on, with real and imaginary parts that
        are exactly the output bits (inf, nan and signed zeros kept). Each is
        a new array, a copy made at its first use after the call that filled
        this result and kept until the next one: writing into it does not
        change the real arrays, nor writing into those change it.

    Examples
    --------
    >>> import sdpminf
    >>> out = sdpminf.Result.empty((40, 40, 40, 40), (40, 40, 25, 40))
    >>> r = sdpminf.unsteady_subsonic(..., out=out)    # doctest: +SKIP
    """

    names = _OUT_NAMES

    def __init__(self, src_re: Any, src_im: Any, dbl_re: Any, dbl_im: Any, dd_re: Any,
                 dd_im: Any) -> None:
        d = self.__dict__
        d["src_re"], d["src_im"], d["dbl_re"], d["dbl_im"] = src_re, src_im, dbl_re, dbl_im
        d["dd_re"], d["dd_im"] = dd_re, dd_im
        d["_complex"] = {}

    def __setattr__(self, name: str, value: Any) -> None:
        self.__dict__[name] = value
        if name in _OUT_NAMES:
            self._complex.clear()

    def __repr__(self) -> str:
        shapes = ", ".join(f"{n}={getattr(getattr(self, n), 'shape', '?')}" for n in _OUT_NAMES[::2])
        return f"sdpminf.Result({shapes})"

    @classmethod
    def empty(cls, shape_a: Tuple[int, ...], shape_b: Tuple[int, ...]) -> "Result":
        """An uninitialised result for steady matrices of shapes `shape_a` and `shape_b`.

        Parameters
        ----------
        shape_a : tuple of int
            Shape of ``src_steady`` and ``dbl_steady``.
        shape_b : tuple of int
            Shape of ``dd_steady``.

        Returns
        -------
        Result
        """
        return cls(*(np.empty(shape_a) for _ in range(4)), *(np.empty(shape_b) for _ in range(2)))

    def arrays(self) -> List[Any]:
        """The six real outputs, in the routine's order."""
        d = self.__dict__
        return [d["src_re"], d["src_im"], d["dbl_re"], d["dbl_im"], d["dd_re"], d["dd_im"]]

    def to_zarr(self, path: Any, **options: Any) -> Any:
        """Writes the six arrays, the flows and the shapes to a zarr group at `path`.

        Dask arrays are written chunk by chunk, never whole in one process;
        ``sdpminf.dask.open_zarr(path)`` reads the group back. Needs Dask and
        zarr; `options` and the details are those of ``sdpminf.dask.to_zarr``.
        """
        from . import dask as _dask  # only now: the package itself needs no Dask

        return _dask.to_zarr(self, path, **options)

    def _filled(self) -> None:
        self._complex.clear()

    def _complex_of(self, key: str) -> Any:
        c = self._complex.get(key)
        if c is None:
            d = self.__dict__
            c = self._complex[key] = _exact_complex(d[key + "_re"], d[key + "_im"])
        return c

    @property
    def src(self) -> Any:
        """Unsteady source influence, complex128 (a copy; see the class notes)."""
        return self._complex_of("src")

    @property
    def dbl(self) -> Any:
        """Unsteady doublet influence of the source-and-doublet panels, complex128 (a copy)."""
        return self._complex_of("dbl")

    @property
    def dd(self) -> Any:
        """Unsteady doublet influence of the doublet-only panels, complex128 (a copy)."""
        return self._complex_of("dd")


# --------------------------------------------------------------------------- calls

# Reads the data pointer and the flags straight from the array object (the
# leading fields of numpy's PyArrayObject, as its C API lays them out) instead
# of building an __array_interface__ dict and a flags object per array. Only
# in CPython, where id() is the object's address, and checked once here on
# arrays of every kind, with the slow way as the fallback.
class _ArrayHead(_ctypes.Structure):
    _fields_ = [("object_header", _ctypes.c_char * object.__basicsize__),
                ("data", _ctypes.c_void_p), ("nd", _ctypes.c_int),
                ("dimensions", _ctypes.c_void_p), ("strides", _ctypes.c_void_p),
                ("base", _ctypes.c_void_p), ("descr", _ctypes.c_void_p), ("flags", _ctypes.c_int)]


_head_at = _ArrayHead.from_address


def _fast_head(a: np.ndarray) -> Tuple[int, int]:
    h = _head_at(id(a))
    return h.data or 0, h.flags


def _slow_head(a: np.ndarray) -> Tuple[int, int]:
    return a.__array_interface__["data"][0], a.flags.num


def _pick_head():
    if sys.implementation.name != "cpython":
        return _slow_head
    probe = np.arange(12.0)
    readonly = probe.copy()
    readonly.flags.writeable = False
    views = (probe, probe[2:], probe[::2], probe.reshape(3, 4)[1:, 1:], probe.reshape(3, 4).T,
             readonly, np.empty((0, 3)), np.zeros(20, np.uint8)[4:12].view(np.float64))
    try:
        if all(_fast_head(v) == _slow_head(v) for v in views):
            return _fast_head
    except Exception:
        pass
    return _slow_head


_head = _pick_head()
_Flow = _ctypes.c_double * 2
_NOTHING = np.zeros(1)  # what an empty panel set's pointers point at; never read
_NOTHING_PTR = _slow_head(_NOTHING)[0]
_C_CONTIGUOUS, _ALIGNED, _WRITEABLE = 0x1, 0x100, 0x400  # numpy's NPY_ARRAY_* flag bits
_CA, _CAW = _C_CONTIGUOUS | _ALIGNED, _C_CONTIGUOUS | _ALIGNED | _WRITEABLE
_MIN_PAIRS_PER_THREAD = 1 << 16  # about 0.3 ms of work
_MIN_PAIRS_PER_BLOCK = 1 << 14
_BLOCKS_PER_THREAD = 4
_apart: List[Any] = [None]  # the spans of the last inputs and outputs found not to overlap


class _Prepared:
    """The validated inputs of a call, reusable for any number of (K, M)."""

    __slots__ = ("layout", "inputs", "ptrs", "spans", "key")

    def __init__(self, args: Sequence[Any], stacklevel: int) -> None:
        self.layout = _layout(*args)
        inputs, ptrs, spans = [], [], []
        for k, a in enumerate(args):
            if a is None:
                inputs.append(None)
                ptrs.append(_NOTHING_PTR)
                continue
            p, flags = _head(a)
            if flags & _CA != _CA:
                why = "not C-contiguous" if not flags & _C_CONTIGUOUS else "not aligned to 8 bytes"
                warnings.warn(f"{INPUT_NAMES[k]} is {why}; copying it", CopyWarning,
                              stacklevel=stacklevel)
                a = np.array(a, dtype=np.float64, order="C", copy=True)
                p = _head(a)[0]
            inputs.append(a)
            ptrs.append(p)
            n = a.nbytes
            if n:
                spans.append((p, p + n, k))
        self.inputs = inputs  # held, so the pointers stay valid
        self.ptrs = ptrs
        self.spans = spans
        self.key = tuple(spans)

    def check_out(self, out: Any) -> Tuple[List[int], List[np.ndarray]]:
        """Checks `out` against these inputs; returns the six output pointers and arrays."""
        if not isinstance(out, Result):
            raise TypeError(f"out: expected a sdpminf.Result, got {type(out).__name__}")
        shape_a, shape_b = self.layout.shape_a, self.layout.shape_b
        ptrs, spans = [], []
        arrays = out.arrays()
        for k, a in enumerate(arrays):
            if type(a) is not np.ndarray or a.dtype is not _F64:
                if not isinstance(a, np.ndarray) or isinstance(a, _Masked) or a.dtype != _F64:
                    raise TypeError(f"out.{_OUT_NAMES[k]}: expected a float64 numpy.ndarray, "
                                    f"got {_describe(a)}")
            if a.shape != (shape_a if k < 4 else shape_b):
                raise ValueError(f"out.{_OUT_NAMES[k]}: expected shape "
                                 f"{shape_a if k < 4 else shape_b}, got {a.shape}")
            p, flags = _head(a)
            if flags & _CAW != _CAW:
                why = ("is not writeable" if not flags & _WRITEABLE else
                       "is not C-contiguous" if not flags & _C_CONTIGUOUS else
                       "is not aligned to 8 bytes")
                raise ValueError(f"out.{_OUT_NAMES[k]}: {why}")
            ptrs.append(p)
            n = a.nbytes
            if n:
                spans.append((p, p + n, k))
        # Whether arrays overlap depends on their spans alone: the same spans
        # as the last call that passed (a sweep step, a call repeated on the
        # same arrays) pass again.
        key = (self.key, tuple(spans))
        if key != _apart[0]:
            _check_overlaps(self.spans, spans)
            _apart[0] = key
        return ptrs, arrays

    def new_out(self) -> Tuple[Result, Tuple[List[int], List[np.ndarray]]]:
        lay = self.layout
        arrays = [np.empty(lay.shape_a) for _ in range(4)] + [np.empty(lay.shape_b) for _ in range(2)]
        return Result(*arrays), ([_head(a)[0] for a in arrays], arrays)

    def run(self, K: float, M: float, out: Result, outs: Tuple[List[int], List[np.ndarray]],
            threads: int) -> Result:
        """Fills `out`, whose checked arrays and their pointers are `outs`."""
        fn = _routine()
        mc, nc, mp, np_, md, nd = self.layout.counts
        xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src, dbl, dd = self.ptrs
        s_re, s_im, d_re, d_im, dd_re, dd_im = outs[0]
        flow = _Flow(K, M)
        fp = _ctypes.addressof(flow)
        nq, na, nb = mc * nc, mp * np_, md * nd
        # Each thread after the first starts some tens of microseconds after
        # the one before (it must take the GIL in turn), so each gets at least
        # _MIN_PAIRS_PER_THREAD pairs; the work is cut into up to
        # _BLOCKS_PER_THREAD blocks for each, taken in turn, so that threads
        # that start late or run slow do less of it.
        pairs = nq * (na + nb)
        threads = min(threads, nq, max(1, pairs // _MIN_PAIRS_PER_THREAD))
        blocks = min(nq, threads * _BLOCKS_PER_THREAD, max(threads, pairs // _MIN_PAIRS_PER_BLOCK))
        out._filled()
        if threads <= 1:
            fn(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src, dbl, dd, fp, mc, nc, mp, np_, md, nd,
               s_re, s_im, d_re, d_im, dd_re, dd_im)
            return out
        # Contiguous ranges of receiving points, each passed as a 1 x n grid:
        # every element depends only on its own pair, so the bits are those of
        # one call.
        args = []
        for b in range(blocks):
            q0, q1 = nq * b // blocks, nq * (b + 1) // blocks
            ea, eb = 8 * q0 * na, 8 * q0 * nb
            c = 8 * q0
            args.append((xc + c, yc + c, zc + c, xp, yp, zp, nxp, xd, yd, zd, src + ea, dbl + ea,
                         dd + eb, fp, 1, q1 - q0, mp, np_, md, nd, s_re + ea, s_im + ea, d_re + ea,
                         d_im + ea, dd_re + eb, dd_im + eb))
        # The arrays checked, not those out holds by then: another thread may
        # replace them while the blocks run.
        _pool.run(fn, args, threads, (self, outs[1], flow))
        return out


def _check_overlaps(inputs: List[Tuple[int, int, int]], outputs: List[Tuple[int, int, int]]) -> None:
    """ValueError if an output overlaps an input or another output (inputs may share memory).

    Spans are (first byte, end, index); one pass over them sorted by start.
    """
    end_any = end_out = 0
    for lo, hi, k in sorted(inputs + [(p, e, 13 + k) for p, e, k in outputs]):
        if lo < (end_any if k >= 13 else end_out):
            break
        if hi > end_any:
            end_any = hi
        if k >= 13 and hi > end_out:
            end_out = hi
    else:
        return
    for p, e, k in outputs:
        _name_overlap(inputs, k, p, e)
    _outputs_apart(outputs)


def _name_overlap(spans: List[Tuple[int, int, int]], k: int, lo: int, hi: int) -> None:
    """ValueError naming the first input that output k's span [lo, hi) overlaps, if any."""
    for a0, a1, j in spans:
        if a0 < hi and lo < a1:
            raise ValueError(f"out.{_OUT_NAMES[k]}: overlaps the input {INPUT_NAMES[j]}")


def _outputs_apart(spans: List[Tuple[int, int, int]]) -> None:
    spans = sorted(spans)
    for (_, e0, k0), (p1, _, k1) in zip(spans, spans[1:]):
        if p1 < e0:
            k0, k1 = sorted((k0, k1))
            raise ValueError(f"out.{_OUT_NAMES[k1]}: overlaps out.{_OUT_NAMES[k0]}")


def unsteady_subsonic(xc: Array, yc: Array, zc: Array,
                      xp: Optional[Array], yp: Optional[Array], zp: Optional[Array],
                      nxp: Optional[Array],
                      xd: Optional[Array], yd: Optional[Array], zd: Optional[Array],
                      src_steady: Optional[Array], dbl_steady: Optional[Array],
                      dd_steady: Optional[Array], K: Real, M: Real, *,
                      out: Optional[Result] = None, threads: Optional[int] = None) -> Result:
    """Unsteady subsonic influence coefficients for K and Mach number M.

    Parameters
    ----------
    xc, yc, zc : ndarray, float64, (mc, nc)
        Receiving points.
    xp, yp, zp, nxp : ndarray, float64, (mp, np), or None
        Source-and-doublet panels: reference points and the x-component of
        the unit normal. None for all six arrays of this set (these four,
        `src_steady` and `dbl_steady`) means there are none.
    xd, yd, zd : ndarray, float64, (md, nd), or None
        Doublet-only panels. None for these three and `dd_steady` means
        there are none.
    src_steady, dbl_steady : ndarray, float64, (mc, nc, mp, np) or (mc*nc, mp*np), or None
        Steady source and doublet influence of the source-and-doublet panels.
    dd_steady : ndarray, float64, (mc, nc, md, nd) or (mc*nc, md*nd), or None
        Steady doublet influence of the doublet-only panels.
    K, M : real number
        K, the phase per unit length of the coordinates as passed (a
        wavenumber), and the Mach number: int, float, a numpy real scalar or
        a 0-d real array.
    out : Result, optional
        A result to fill instead of allocating one: writeable, C-contiguous,
        aligned float64 arrays shaped like the steady matrices, overlapping no
        input and no other output.
    threads : int, optional
        How many threads compute the call; None (the default) means every
        core this process may run on. The receiving points are split into
        contiguous ranges on a thread pool kept for the process; the results
        are bit-identical to one call.

    Returns
    -------
    Result
        `out` if given, else a new one; outputs shaped like the steady matrices.

    Raises
    ------
    TypeError
        An argument of the wrong type or dtype (only float64 is accepted,
        nothing is converted), a masked array, a K or M that is not a real
        number, a `threads` that is not None or a whole number.
    ValueError
        Shapes that disagree, a count beyond a 32-bit int, a matrix of more
        than 2**31 - 1 elements, an `out` array that is read-only,
        not C-contiguous or overlapping, `threads` < 1.

    Warns
    -----
    CopyWarning
        An input that is not C-contiguous or not aligned is copied once;
        others are used in place.

    Examples
    --------
    >>> import numpy as np, sdpminf
    >>> one, zero = np.ones((1, 1)), np.zeros((1, 1))
    >>> r = sdpminf.unsteady_subsonic(one, zero, zero, zero, zero, zero, zero,
    ...                               zero, zero, zero, np.full((1, 1, 1, 1), 2.0),
    ...                               np.zeros((1, 1, 1, 1)), np.ones((1, 1, 1, 1)),
    ...                               K=1.0, M=0.5)
    >>> bool(np.isclose(r.src[0, 0, 0, 0], 2 * np.exp(-0.5j)))
    True
    """
    K, M = _real("K", K), _real("M", M)
    n = _check_threads(threads)
    prep = _Prepared((xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src_steady, dbl_steady, dd_steady),
                     stacklevel=3)
    if out is None:
        out, outs = prep.new_out()
    else:
        outs = prep.check_out(out)
    return prep.run(K, M, out, outs, n)


class Sweep(Iterator[Result]):
    """The iterator `sweep` returns: one Result per (K, M), everything checked up front."""

    def __init__(self, args: Sequence[Any], flows: Any, out: Optional[Result], threads: Any,
                 progress: Any) -> None:
        self._flows = _check_flows(flows)
        self._threads = _check_threads(threads)
        if not isinstance(progress, (bool, np.bool_)):
            raise TypeError(f"progress: expected True or False, got {_describe(progress)}")
        self._prep = _Prepared(args, stacklevel=4)
        if out is not None:
            self._prep.check_out(out)
        self._out = out
        self._next = 0
        self._bar = _progress(len(self._flows)) if progress else None

    def __len__(self) -> int:
        return len(self._flows)

    def __iter__(self) -> "Sweep":
        return self

    def __next__(self) -> Result:
        i = self._next
        if i >= len(self._flows):
            if self._bar is not None:
                self._bar.close()
                self._bar = None
            raise StopIteration
        self._next = i + 1
        K, M = self._flows[i]
        prep, out = self._prep, self._out
        if out is None:
            res, outs = prep.new_out()
        else:
            res, outs = out, prep.check_out(out)  # again: its arrays may have been replaced
        prep.run(K, M, res, outs, self._threads)
        if self._bar is not None:
            self._bar.update(1)
        return res


class _LineProgress:
    """A progress line on stderr, for when tqdm is not installed."""

    def __init__(self, total: int) -> None:
        self.total, self.done = total, 0
        self._show()

    def _show(self) -> None:
        sys.stderr.write(f"\rsdpminf sweep: {self.done}/{self.total}")
        sys.stderr.flush()

    def update(self, n: int) -> None:
        self.done += n
        self._show()

    def close(self) -> None:
        sys.stderr.write("\n")
        sys.stderr.flush()


def _progress(total: int):
    try:
        from tqdm import tqdm
    except ImportError:
        return _LineProgress(total)
    return tqdm(total=total, desc="sdpminf sweep", unit="flow")


def sweep(xc: Array, yc: Array, zc: Array,
          xp: Optional[Array], yp: Optional[Array], zp: Optional[Array], nxp: Optional[Array],
          xd: Optional[Array], yd: Optional[Array], zd: Optional[Array],
          src_steady: Optional[Array], dbl_steady: Optional[Array], dd_steady: Optional[Array],
          flows: Iterable[Tuple[Real, Real]], *, out: Optional[Result] = None,
          threads: Optional[int] = None, progress: bool = False) -> Sweep:
    """One Result per (K, M) of `flows`, with the inputs validated once.

    Every argument and every (K, M) is checked when `sweep` is called, before
    anything runs; `out` is checked again before every step.

    Parameters
    ----------
    xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src_steady, dbl_steady, dd_steady
        As for `unsteady_subsonic`.
    flows : iterable of (K, M)
        Pairs of real numbers; read once, when `sweep` is called.
    out : Result, optional
        Filled by every step (copy what you keep); without it every step
        makes a new Result.
    threads : int, optional
        As for `unsteady_subsonic`.
    progress : bool, optional
        Show a progress bar on stderr (tqdm when it is installed, else a
        plain line). Off by default.

    Returns
    -------
    Sweep
        An iterator of Results, one per flow; ``len()`` gives their number.

    Raises
    ------
    TypeError, ValueError
        As for `unsteady_subsonic`, when `sweep` is called; a bad flow names
        ``flows`` and its index. A step raises them if `out` was changed
        into something it would reject.

    Examples
    --------
    >>> out = sdpminf.Result.empty(src_steady.shape, dd_steady.shape)     # doctest: +SKIP
    >>> for r in sdpminf.sweep(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd,
    ...                        src_steady, dbl_steady, dd_steady,
    ...                        flows=[(k, 0.5) for k in (0.1, 0.5, 1.0)], out=out):
    ...     keep.append(r.dd.copy())                   # doctest: +SKIP
    """
    return Sweep((xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src_steady, dbl_steady, dd_steady),
                 flows, out, threads, progress)
