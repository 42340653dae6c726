"""Sweeps: one call per (K, M) on inputs checked once, with an optional progress bar."""

from __future__ import annotations

import math
import sys
from typing import Any, Iterable, Iterator, Optional, Sequence, Tuple

import numpy as np

from . import _slots
from ._call import Prepared
from ._flutter import Flows, flutter_grid, like
from ._options import Keywords, Options
from ._outs import as_out
from ._result import Result, empty_joined
from ._system import check_memory
from ._validation import INPUT_NAMES, Array, Real, check_flows, describe

_SWEEP = Keywords("sweep")


class Sweep(Iterator[Result]):
    """The iterator `sweep` returns: one Result per (K, M), everything checked up front.

    A step that is interrupted (KeyboardInterrupt, or an error such as an
    `out` changed into one it rejects) does not count: the next ``next()``
    computes the same flow again, so the results always line up with the
    flows, whether or not the sweep was interrupted. `position` is the index
    of the flow the next step computes.
    """

    def __init__(self, args: Sequence[Any], flows: Any, out: Optional[Result],
                 options: Options) -> None:
        self._flows = like(flows, check_flows(flows))
        self._options = options
        self._prep = Prepared(args, stacklevel=4)
        out = as_out(out, options.complex)
        if out is not None:
            self._prep.check_out(out)
        self._out = out
        self._next = 0
        self._bar = None  # drawn at the first step, not before the loop starts

    def __len__(self) -> int:
        return len(self._flows)

    def __iter__(self) -> "Sweep":
        return self

    @property
    def position(self) -> int:
        """The index in `flows` of the flow the next step computes (``len(self)`` when done)."""
        return self._next

    def __next__(self) -> Result:
        i = self._next
        if i >= len(self._flows):
            if self._bar is not None:
                self._bar.close()
                self._bar = None
            raise StopIteration
        flows = self._flows
        K, M = flows[i]
        prep, out = self._prep, self._out
        if self._bar is None and self._options.progress:
            self._bar = _progress(len(flows), i)
        if out is None:
            res, outs = prep.new_out(bool(self._options.complex))
        else:
            res, outs = out, prep.check_out(out)  # again: its arrays may have been replaced
        prep.run(K, M, res, outs, self._options)
        res.flows = flows.step(i) if isinstance(flows, Flows) else [(K, M)]
        res.sweep = False
        if self._bar is not None:
            self._bar.update(1)
        # Only now, with the step done, is the flow passed.
        self._next = i + 1
        return res


class _LineProgress:
    """A progress line on stderr, for when tqdm is not installed."""

    def __init__(self, total: int, done: int = 0) -> None:
        self.total, self.done = total, done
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


def _progress(total: int, done: int = 0):
    try:
        from tqdm import tqdm
    except ImportError:
        return _LineProgress(total, done)
    return tqdm(total=total, initial=done, desc="sdpminf sweep", unit="flow")


@_SWEEP.entry
def sweep(xc: Array, yc: Array, zc: Array,
          xp: Optional[Array], yp: Optional[Array], zp: Optional[Array], nxp: Optional[Array],
          xd: Optional[Array], yd: Optional[Array], zd: Optional[Array],
          src_steady: Optional[Array], dbl_steady: Optional[Array], dd_steady: Optional[Array],
          flows: Iterable[Tuple[Real, Real]], *, out: Any = None,
          **options: Any) -> Sweep:
    """One Result per (K, M) of `flows`, with the inputs validated once.

    Every argument and every (K, M) is checked when `sweep` is called, before
    anything runs; `out` is checked again before every step.

    Parameters
    ----------
    xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src_steady, dbl_steady, dd_steady
        As for `unsteady_subsonic`.
    flows : iterable of (K, M)
        Pairs of real numbers, finite and with |M| < 1; read once, when
        `sweep` is called. `flutter_grid` and `flutter_pairs` make them from
        Mach numbers and reduced frequencies.
    out : Result or tuple of complex128 arrays, optional
        Filled by every step (copy what you keep); without it every step
        makes a new Result.
    {options}

    Returns
    -------
    Sweep
        An iterator of Results, one per flow; ``len()`` gives their number.
        Each step's result has ``flows == [(K, M)]`` of its flow (a `Flows`
        with its (M, k) when `flows` was one) and ``sweep`` False.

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
                 flows, out, _SWEEP.read(options))



def _problem(i: int, problem: Any) -> Sequence[Any]:
    """The input arrays of problems[i], in the routine's order."""
    where = f"problems[{i}]"
    if isinstance(problem, dict):
        unknown = sorted(set(problem) - set(INPUT_NAMES))
        if unknown:
            raise TypeError(f"{where}: unexpected {', '.join(map(repr, unknown))} (the arrays "
                            f"are {', '.join(INPUT_NAMES)})")
        missing = [n for n in INPUT_NAMES if n not in problem]
        if missing:
            raise TypeError(f"{where}: missing {', '.join(missing)} (None for an empty panel set)")
        return [problem[n] for n in INPUT_NAMES]
    if isinstance(problem, (list, tuple)) and len(problem) == len(INPUT_NAMES):
        return problem
    raise TypeError(f"{where}: expected a dict of the arrays {', '.join(INPUT_NAMES)}, or the "
                    f"{len(INPUT_NAMES)} of them in that order, got {describe(problem)}")


@_SWEEP.entry
def mach_sweep(problems: Sequence[Any], machs: Sequence[Real], ks: Sequence[Real], *,
               length: Real = 1.0, reference: str = "semichord", **options: Any) -> Result:
    """Every (Mach, k) of a flutter input, over one problem per Mach number, in one call.

    Parameters
    ----------
    problems : sequence
        One per Mach number, in the order of `machs`: a dict of the thirteen
        arrays of `unsteady_subsonic` by name (``xc`` ... ``dd_steady``), or
        those arrays in the routine's order. Each holds that Mach number's
        coordinates as the routine takes them (scaled, see
        `scaled_coordinates`), its normals and its steady matrices; all must
        have the same shapes.
    machs : sequence of real
        Mach numbers, each |M| < 1.
    ks : sequence of real
        Reduced frequencies k = omega*b/U on the semi-chord b.
    length, reference
        As for `wavenumber`: the reference length in the units of the
        coordinates, and whether it is the semi-chord (default) or the chord.
    {options}

    Returns
    -------
    Result
        Arrays with a leading flow axis of ``len(machs) * len(ks)`` entries,
        Mach-major (flow ``i * len(ks) + j`` is ``machs[i]``, ``ks[j]``), each
        bit-identical to `unsteady_subsonic` for that flow; ``sweep`` is True
        and ``flows`` is the `Flows` of `flutter_grid`, with `mach_k` and
        ``shape == (len(machs), len(ks))``: ``r.src.reshape(r.flows.shape +
        r.src.shape[1:])`` stacks the results by Mach and k, and
        ``r.to_xarray()`` labels them.

    Raises
    ------
    TypeError, ValueError
        As for `flutter_grid` and `unsteady_subsonic`, before anything runs;
        the errors of a problem's arrays name ``problems[i]``.
    MemoryError
        The whole result would not fit in the memory left.
    KeyboardInterrupt
        As for `unsteady_subsonic`; nothing is returned. `sweep` over
        ``flutter_grid([M], ks)`` gives steps that can be resumed instead.

    Examples
    --------
    >>> r = sdpminf.mach_sweep([mach_0_5_arrays, mach_0_8_arrays],         # doctest: +SKIP
    ...                        machs=[0.5, 0.8], ks=[0.1, 0.3, 1.0], length=1.0)
    >>> r.src.shape[0], r.flows.mach_k[4]                                  # doctest: +SKIP
    (6, (0.8, 0.3))
    """
    opts = _SWEEP.read(options)
    flows = flutter_grid(machs, ks, length=length, reference=reference)
    n_mach, n_k = flows.shape
    if isinstance(problems, (str, bytes, dict)) or not isinstance(problems, Sequence):
        raise TypeError(f"problems: expected a sequence of one problem per Mach number, "
                        f"got {describe(problems)}")
    if len(problems) != n_mach:
        raise ValueError(f"problems: expected one per Mach number ({n_mach}), "
                         f"got {len(problems)}")
    if n_mach == 0:
        raise ValueError("machs: expected at least one Mach number")
    preps = []
    for i, problem in enumerate(problems):
        try:
            prep = Prepared(_problem(i, problem), stacklevel=4)
        except (TypeError, ValueError) as e:
            if str(e).startswith("problems["):
                raise
            raise type(e)(f"problems[{i}]: {e}") from None
        first, this = preps[0].layout if preps else prep.layout, prep.layout
        if this.output_shapes() != first.output_shapes():
            raise ValueError(f"problems[{i}]: outputs of shapes {this.source_doublet_shape} and "
                             f"{this.doublet_only_shape}, where problems[0] has "
                             f"{first.source_doublet_shape} and {first.doublet_only_shape}")
        preps.append(prep)
    layout = preps[0].layout
    n = len(flows)
    check_memory(_slots.new_outputs("the result's", {
        _slots.SOURCE_DOUBLET: n * math.prod(layout.source_doublet_shape),
        _slots.DOUBLET_ONLY: n * math.prod(layout.doublet_only_shape)}))
    if opts.complex:
        arrays = empty_joined((n,) + s for s in layout.output_shapes(complex=True))
        made = Result.from_complex
    else:
        arrays = [np.empty((n,) + s) for s in layout.output_shapes()]
        made = Result
    bar = _progress(n) if opts.progress and n else None
    try:
        for f, (K, M) in enumerate(flows):
            prep = preps[f // n_k]
            step = made(*(a[f] for a in arrays))
            prep.run(K, M, step, prep.check_out(step), opts)
            if bar is not None:
                bar.update(1)
    finally:
        if bar is not None:
            bar.close()
    res = made(*arrays)
    res.flows, res.sweep = flows, True
    return res
