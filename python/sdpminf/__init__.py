"""numpy interface to sdpminf_unsteadyso.so: unsteady subsonic influence coefficients.

The C routine validates nothing; this layer checks every argument before the
call and raises TypeError or ValueError naming the argument. Non-finite values
are not errors: they pass through to the outputs of the pairs whose formulas
use them, as in the library (a NaN result is always the quiet NaN
0x7ff8000000000000).

    import sdpminf
    r = sdpminf.unsteady_subsonic(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd,
                                  src_steady, dbl_steady, dd_steady, K=0.5, M=0.3)
    r.src, r.dbl, r.dd        # complex results
    r.src_re, r.src_im, ...   # the six real outputs

Point grids are 2-D float64 arrays: receiving points (mc, nc), source-and-doublet
panels (mp, np), doublet-only panels (md, nd). Steady matrices are 4-D:
(mc, nc, mp, np) and (mc, nc, md, nd).
"""

import ctypes
import operator
import os
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np

__all__ = ["load", "unsteady_subsonic", "sweep", "Result", "CopyWarning", "LIBRARY_NAME"]

LIBRARY_NAME = "sdpminf_unsteadyso.so"
_INT_MAX = 2**31 - 1

_here = os.path.dirname(os.path.abspath(__file__))
_lib = None


class CopyWarning(UserWarning):
    """An input was not C-contiguous and was copied once before the call."""


def _candidates(path):
    if path is not None:
        return [os.fspath(path)]
    root = os.path.dirname(os.path.dirname(_here))
    return [os.path.join(_here, LIBRARY_NAME)] + [
        os.path.join(root, "build", preset, LIBRARY_NAME) for preset in ("release", "demo")
    ]


def load(path=None):
    """Loads sdpminf_unsteadyso.so and returns the ctypes library.

    Looks, in this order, at `path` if given, beside this package, then in the
    build tree (build/release, build/demo). Raises OSError naming every place
    it looked when none has the file. The first library loaded is the one the
    other functions use; later calls without a path return it.
    """
    global _lib
    if path is None and _lib is not None:
        return _lib
    tried = _candidates(path)
    for candidate in tried:
        if os.path.isfile(candidate):
            lib = ctypes.CDLL(os.path.abspath(candidate))
            fn = lib.sdpminf_unsteady_subsonic
            dptr = ctypes.POINTER(ctypes.c_double)
            fn.argtypes = [dptr] * 14 + [ctypes.c_int] * 6 + [dptr] * 6
            fn.restype = None
            if _lib is None:
                _lib = lib
            return lib
    raise OSError(f"{LIBRARY_NAME} not found; looked at: " + ", ".join(tried))


class Result:
    """The six real outputs, shaped like the steady matrices, and complex views.

    src_re, src_im, dbl_re, dbl_im: (mc, nc, mp, np); dd_re, dd_im: (mc, nc, md, nd).
    `src`, `dbl` and `dd` are complex arrays built when asked for.
    """

    names = ("src_re", "src_im", "dbl_re", "dbl_im", "dd_re", "dd_im")

    def __init__(self, src_re, src_im, dbl_re, dbl_im, dd_re, dd_im):
        self.src_re, self.src_im = src_re, src_im
        self.dbl_re, self.dbl_im = dbl_re, dbl_im
        self.dd_re, self.dd_im = dd_re, dd_im

    @classmethod
    def empty(cls, shape_a, shape_b):
        """An uninitialised result for matrices of shapes shape_a and shape_b."""
        return cls(*(np.empty(shape_a) for _ in range(4)), *(np.empty(shape_b) for _ in range(2)))

    def arrays(self):
        return [getattr(self, n) for n in self.names]

    @property
    def src(self):
        return self.src_re + 1j * self.src_im

    @property
    def dbl(self):
        return self.dbl_re + 1j * self.dbl_im

    @property
    def dd(self):
        return self.dd_re + 1j * self.dd_im


def _check_input(name, a, ndim):
    if not isinstance(a, np.ndarray):
        raise TypeError(f"{name}: expected a numpy.ndarray of float64, got {type(a).__name__}")
    if a.dtype != np.float64:
        raise TypeError(f"{name}: expected dtype float64, got {a.dtype}")
    if a.ndim != ndim:
        raise ValueError(f"{name}: expected a {ndim}-D array, got shape {a.shape}")
    return a


def _contiguous(name, a):
    if a.flags.c_contiguous:
        return a
    warnings.warn(f"{name} is not C-contiguous; copying it", CopyWarning, stacklevel=4)
    return np.ascontiguousarray(a)


def _span(a):
    lo = a.__array_interface__["data"][0]
    return lo, lo + a.nbytes


def _overlap(a, b):
    if a.size == 0 or b.size == 0:
        return False
    (a0, a1), (b0, b1) = _span(a), _span(b)
    return a0 < b1 and b0 < a1


class _Call:
    """Validated arguments of a call, reusable for many (K, M)."""

    def __init__(self, xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src_steady, dbl_steady,
                 dd_steady):
        grids = {}
        for name, a in (("xc", xc), ("yc", yc), ("zc", zc), ("xp", xp), ("yp", yp),
                        ("zp", zp), ("nxp", nxp), ("xd", xd), ("yd", yd), ("zd", zd)):
            grids[name] = _check_input(name, a, 2)
        for group in (("xc", "yc", "zc"), ("xp", "yp", "zp", "nxp"), ("xd", "yd", "zd")):
            shape = grids[group[0]].shape
            for name in group[1:]:
                if grids[name].shape != shape:
                    raise ValueError(f"{name}: expected shape {shape} like {group[0]}, "
                                     f"got {grids[name].shape}")
        (mc, nc), (mp, np_), (md, nd) = grids["xc"].shape, grids["xp"].shape, grids["xd"].shape
        for name, n in (("mc", mc), ("nc", nc), ("mp", mp), ("np", np_), ("md", md), ("nd", nd)):
            if n > _INT_MAX:
                raise ValueError(f"{name} = {n} does not fit a 32-bit signed int")
        self.counts = (mc, nc, mp, np_, md, nd)
        self.shape_a, self.shape_b = (mc, nc, mp, np_), (mc, nc, md, nd)
        steady = {}
        for name, a, shape in (("src_steady", src_steady, self.shape_a),
                               ("dbl_steady", dbl_steady, self.shape_a),
                               ("dd_steady", dd_steady, self.shape_b)):
            a = _check_input(name, a, 4)
            if a.shape != shape:
                raise ValueError(f"{name}: expected shape {shape}, got {a.shape}")
            steady[name] = a
        named = [(n, grids[n]) for n in ("xc", "yc", "zc", "xp", "yp", "zp", "nxp", "xd",
                                         "yd", "zd")]
        named += [(n, steady[n]) for n in ("src_steady", "dbl_steady", "dd_steady")]
        self.inputs = []
        for n, a in named:
            self.inputs.append(_contiguous(n, a))

    def check_out(self, out):
        if not isinstance(out, Result):
            raise TypeError(f"out: expected a sdpminf.Result, got {type(out).__name__}")
        arrays = out.arrays()
        for name, a in zip(Result.names, arrays):
            shape = self.shape_a if name in ("src_re", "src_im", "dbl_re", "dbl_im") else self.shape_b
            if not isinstance(a, np.ndarray) or a.dtype != np.float64:
                raise TypeError(f"out.{name}: expected a float64 numpy.ndarray")
            if a.shape != shape:
                raise ValueError(f"out.{name}: expected shape {shape}, got {a.shape}")
            if not a.flags.writeable:
                raise ValueError(f"out.{name}: is not writeable")
            if not a.flags.c_contiguous:
                raise ValueError(f"out.{name}: is not C-contiguous")
            for x in self.inputs:
                if _overlap(a, x):
                    raise ValueError(f"out.{name}: overlaps an input array")
        for i, a in enumerate(arrays):
            for j in range(i):
                if _overlap(a, arrays[j]):
                    raise ValueError(f"out.{Result.names[i]}: overlaps out.{Result.names[j]}")
        return out

    def run(self, K, M, out, threads):
        fn = load().sdpminf_unsteady_subsonic
        flow = np.array([K, M], dtype=np.float64)
        try:
            threads = operator.index(threads)
        except TypeError:
            raise TypeError(f"threads: expected a whole number, got {threads!r}") from None
        if threads < 1:
            raise ValueError(f"threads: expected a whole number of at least 1, got {threads!r}")
        mc, nc, mp, np_, md, nd = self.counts
        xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src, dbl, dd = self.inputs
        outs = out.arrays()
        dptr = ctypes.POINTER(ctypes.c_double)

        def ptr(a, offset=0):
            return ctypes.cast(a.ctypes.data + 8 * offset, dptr)

        def rows(i0, i1):
            # Receiving rows i0 .. i1-1: every per-receiving-point array from
            # row i0 on; the panels are shared.
            q0 = i0 * nc
            ea, eb = q0 * mp * np_, q0 * md * nd
            fn(ptr(xc, q0), ptr(yc, q0), ptr(zc, q0), ptr(xp), ptr(yp), ptr(zp), ptr(nxp),
               ptr(xd), ptr(yd), ptr(zd), ptr(src, ea), ptr(dbl, ea), ptr(dd, eb), ptr(flow),
               i1 - i0, nc, mp, np_, md, nd,
               ptr(outs[0], ea), ptr(outs[1], ea), ptr(outs[2], ea), ptr(outs[3], ea),
               ptr(outs[4], eb), ptr(outs[5], eb))

        blocks = min(threads, mc) if mc > 0 else 1
        if blocks <= 1:
            rows(0, mc)
        else:
            edges = [mc * k // blocks for k in range(blocks + 1)]
            with ThreadPoolExecutor(max_workers=blocks) as pool:
                for f in [pool.submit(rows, edges[k], edges[k + 1]) for k in range(blocks)]:
                    f.result()
        return out


def unsteady_subsonic(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src_steady, dbl_steady,
                      dd_steady, K, M, *, out=None, threads=1):
    """Unsteady subsonic influence coefficients for wavenumber K and Mach number M.

    Arguments are float64 numpy arrays (see the module docstring for shapes);
    only float64 is accepted, nothing is converted. Inputs that are not
    C-contiguous are copied once, with a CopyWarning; contiguous inputs are
    used in place. Either panel set may be empty (a zero dimension).

    out: a Result to fill instead of allocating one (its arrays must be
    writeable, C-contiguous float64 of the right shapes, and overlap no input).
    threads: split the receiving rows into this many blocks computed
    concurrently; the results are bit-identical to one call.

    Returns the Result.
    """
    call = _Call(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src_steady, dbl_steady, dd_steady)
    out = call.check_out(out) if out is not None else Result.empty(call.shape_a, call.shape_b)
    return call.run(float(K), float(M), out, threads)


def sweep(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src_steady, dbl_steady, dd_steady, flows,
          *, out=None, threads=1):
    """Yields one Result per (K, M) pair of `flows`, validating the inputs once.

    With out=, every step fills that same Result (copy what you keep);
    otherwise each step gets a new one.
    """
    call = _Call(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src_steady, dbl_steady, dd_steady)
    if out is not None:
        call.check_out(out)
    for K, M in flows:
        res = out if out is not None else Result.empty(call.shape_a, call.shape_b)
        yield call.run(float(K), float(M), res, threads)
