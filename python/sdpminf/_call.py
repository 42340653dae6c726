"""One call of the routine: its entry, the validated inputs (copied where they
must be) and the run on one thread or on the pool."""

from __future__ import annotations

import ctypes
import math
import warnings
from typing import Any, FrozenSet, List, Optional, Sequence, Tuple

import numpy as np

from . import _pool, _slots, _threads
from ._heads import C_CONTIGUOUS, head, walk_inputs
from ._library import routine
from ._options import Keywords, Options
from ._outs import Outs, as_out, checked_out
from ._result import Result, empty_joined
from ._system import check_memory
from ._validation import INPUT_NAMES, REQUIRED, Array, Real, layout_of, panel_sets, single_flow


class CopyWarning(UserWarning):
    """An input was not C-contiguous or not aligned, and was copied once before the call."""


_Flow = ctypes.c_double * 2


class Prepared:
    """The validated inputs of a call, reusable for any number of (K, M)."""

    __slots__ = ("layout", "inputs", "ptrs", "spans", "key")

    def __init__(self, args: Sequence[Any], stacklevel: int) -> None:
        # layout()'s checks, with the walk over the inputs that reads their
        # shapes also reading their pointers and flags.
        no_source_doublet, no_doublet_only = panel_sets(args)
        shapes, inputs, ptrs, spans, copies = walk_inputs(args)
        lay = self.layout = layout_of(shapes, no_source_doublet, no_doublet_only)
        mc, nc, mp, np_, md, nd = lay.counts
        # With no pair there is nothing to read: no input is copied.
        if mc * nc * (mp * np_ + md * nd) == 0:
            spans, copies = [], []
        if copies:
            check_memory([(INPUT_NAMES[k], f"a copy of {INPUT_NAMES[k]}", inputs[k].size)
                          for k in copies])
            for k in copies:
                a = inputs[k]
                why = ("not C-contiguous" if not head(a)[1] & C_CONTIGUOUS else
                       "not aligned to 8 bytes")
                warnings.warn(f"{INPUT_NAMES[k]} is {why}; copying it", CopyWarning,
                              stacklevel=stacklevel)
                a = inputs[k] = np.array(a, dtype=np.float64, order="C", copy=True)
                p = ptrs[k] = head(a)[0]
                if a.nbytes:
                    spans.append((p, p + a.nbytes, k))
        self.inputs = inputs  # held, so the pointers stay valid
        self.ptrs = ptrs
        self.spans = spans
        self.key = tuple(spans)

    def check_out(self, out: Any) -> Outs:
        """Checks `out` against these inputs; returns its output pointers and arrays."""
        return checked_out(out, self.layout, self.spans, self.key)

    def new_out(self, complex: bool = False) -> Tuple[Result, Outs]:
        lay = self.layout
        sizes = {_slots.SOURCE_DOUBLET: math.prod(lay.source_doublet_shape),
                 _slots.DOUBLET_ONLY: math.prod(lay.doublet_only_shape)}
        check_memory(_slots.new_outputs("the new result's", sizes, complex))
        shapes = lay.output_shapes(complex)
        if complex:
            arrays = empty_joined(shapes)
            return Result.from_complex(*arrays), ([head(a)[0] for a in arrays], arrays)
        arrays = [np.empty(s) for s in shapes]
        return Result(*arrays), ([head(a)[0] for a in arrays], arrays)

    def run(self, K: float, M: float, out: Result, outs: Outs, options: Options) -> Result:
        """Fills `out`, whose checked arrays and their pointers are `outs` (the real
        outputs, or the arrays of a complex result)."""
        out._filled(options.threads)
        mc, nc, mp, np_, md, nd = self.layout.counts
        nq, na, nb = mc * nc, mp * np_, md * nd
        pairs = nq * (na + nb)
        if not pairs:
            return out  # no output element
        fn = routine()
        ptrs, arrays = outs
        complex_out = out._direct is not None
        flow = _Flow(K, M)
        fp = ctypes.addressof(flow)
        threads, most, cpus = _threads.threads_for(nq, pairs, options.threads)
        if threads <= 1 and not complex_out:
            _pool.finish_earlier_call()
            fn(*self.ptrs, fp, *self.layout.counts, *ptrs)
            return out
        pin = options.pin_threads
        if pin is None:
            pin = _pool.placement_default()
        pool = _pool.native()
        if pool is None:
            if complex_out:
                return self._complex_through_split(K, M, out, arrays, options)
            self._run_python(fn, fp, ptrs, threads, pin, cpus, (self, arrays, flow))
            return out
        # Pinned, every thread has a CPU of its own. Alone, a complex call is
        # cut too, so that Ctrl-C is seen between blocks.
        if threads > 1:
            blocks = _threads.blocks_for(nq, pairs, threads, pin and threads <= len(cpus))
        else:
            blocks = most
        call = _pool.PoolCall(kind=_pool.KIND_COMPLEX if complex_out else _pool.KIND_SPLIT,
                              threads=threads, pin=pin, blocks=blocks,
                              piece_pairs=_threads.PIECE_PAIRS, routine=_address(fn))
        a = call.args
        a.inputs[:] = self.ptrs
        a.flow = fp
        a.counts[:] = self.layout.counts
        if complex_out:
            _pool.set_joined(call, ptrs)
            call.streaming = 16 * pairs >= _pool.STREAMING_BYTES
        else:
            a.outputs[:] = ptrs
        # The arrays checked, not those out holds by then: another thread may
        # replace them while the blocks run.
        _pool.run_native(pool, call, (self, arrays, flow))
        return out

    def _run_python(self, fn: Any, fp: int, ptrs: List[int], threads: int, pin: bool,
                    cpus: FrozenSet[int], keep: Any) -> None:
        """The split call on the Python pool (where the native one is not found)."""
        counts = self.layout.counts
        mc, nc, mp, np_, md, nd = counts
        nq, na, nb = mc * nc, mp * np_, md * nd
        pairs = nq * (na + nb)
        # The bytes each input and output holds per receiving point.
        per_input, per_output = (tuple(8 * n for n in each)
                                 for each in _slots.per_receiving_point(na, nb))
        places = _pool.plan(cpus, threads - 1, pin)
        one_each = places[0] is not None and len(places[0]) == 1
        blocks = _threads.blocks_for(nq, pairs, threads, one_each)
        # Contiguous ranges of receiving points, each passed as a 1 x n grid:
        # every element depends only on its own pair, so the bits are those of
        # one call.
        args = []
        for q0, q1 in _threads.row_ranges(nq, blocks):
            args.append((*(p + q0 * n for p, n in zip(self.ptrs, per_input)), fp, 1, q1 - q0,
                         *counts[2:], *(p + q0 * n for p, n in zip(ptrs, per_output))))
        _pool.run(fn, args, threads, keep, places)

    def _complex_through_split(self, K: float, M: float, out: Result, arrays: List[np.ndarray],
                               options: Options) -> Result:
        """A complex call without the native pool: split outputs, then numpy's copies."""
        split, outs = self.new_out()
        self.run(K, M, split, outs, options)
        parts = split.arrays()
        for c, j in zip(arrays, _slots.JOINED):
            if j.is_complex:
                c.real[...] = parts[j.slots[0]]
                c.imag[...] = parts[j.slots[1]]
            else:
                c[...] = parts[j.slots[0]]
        return out


_routine_address: Tuple[Any, int] = (None, 0)


def _address(fn: Any) -> int:
    """The routine's address, for the native pool (kept for the library loaded last)."""
    global _routine_address
    if _routine_address[0] is not fn:
        _routine_address = (fn, ctypes.cast(fn, ctypes.c_void_p).value or 0)
    return _routine_address[1]


_CALL = Keywords("call")


@_CALL.entry
def unsteady_subsonic(xc: Array, yc: Array, zc: Array,
                      xp: Optional[Array], yp: Optional[Array], zp: Optional[Array],
                      nxp: Optional[Array],
                      xd: Optional[Array], yd: Optional[Array], zd: Optional[Array],
                      src_steady: Optional[Array], dbl_steady: Optional[Array],
                      dd_steady: Optional[Array], K: Real = REQUIRED, M: Real = REQUIRED, *,
                      out: Any = None, **options: Any) -> Result:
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
        a 0-d real array, both finite, with |M| < 1 (the method is
        subsonic). From a Mach number and a reduced frequency k = omega*b/U,
        ``sdpminf.wavenumber(M, k, length=b)`` gives K, and
        ``sdpminf.scaled_coordinates(M, x, y, z)`` the coordinates to pass.
        Outputs are complex amplitudes for the time factor e^{i omega t}:
        a physical coefficient is Re[(re + i im) e^{i omega t}].
    out : Result or tuple of complex128 arrays, optional
        A result to fill instead of allocating one: writeable, C-contiguous,
        aligned float64 arrays shaped like the steady matrices, overlapping no
        input and no other output; or the arrays of a complex result, as
        `Result.from_complex` takes them (complex128, one per pair of outputs,
        in slot order), likewise, filled directly.
    {options}

    Returns
    -------
    Result
        `out` if given (a new Result over the arrays of a tuple), else a new
        one; outputs shaped like the steady matrices.

    Raises
    ------
    TypeError
        An argument of the wrong type or dtype (only float64 is accepted,
        nothing is converted), a masked array, a K or M that is not a real
        number or is missing (a keyword ``k`` or ``m`` is named as such), a
        `threads` that is not None or a whole number.
    ValueError
        A K or M that is not finite, |M| >= 1, shapes that disagree, a count beyond a 32-bit int, a matrix of more
        than 2**31 - 1 elements, an `out` array that is read-only,
        not C-contiguous or overlapping, `threads` < 1.
    MemoryError
        Copies of the inputs, or a new result, that would not fit in the
        memory left; raised before anything is allocated, naming the array.
    KeyboardInterrupt
        Raised only once no thread writes into the outputs any more; their
        contents are then undefined, and the next call into them is exact.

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
    K, M = single_flow(K, M, options)
    opts = _CALL.read(options)
    prep = Prepared((xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src_steady, dbl_steady, dd_steady),
                    stacklevel=3)
    if opts.complex is not None or (out is not None and type(out) is not Result):
        out = as_out(out, opts.complex)
    if out is None:
        out, outs = prep.new_out(bool(opts.complex))
    else:
        outs = prep.check_out(out)
    return prep.run(K, M, out, outs, opts)
