"""The checks of a call's `out=`: types, shapes, flags, and that no output
overlaps an input or another output."""

from __future__ import annotations

from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

from ._heads import USABLE_OUTPUT, C_CONTIGUOUS, WRITEABLE, Spans, head
from ._result import Result
from ._slots import JOINED, JOINED_NAMES, OUTPUT_NAMES
from ._validation import F64, INPUT_NAMES, Layout, Masked, describe, plain

_REAL = (F64,) * len(OUTPUT_NAMES)
_JOINED = tuple(np.dtype(j.dtype) for j in JOINED)
# What a tuple out= holds, as messages say it.
_TUPLE = (f"a tuple of {len(JOINED)} {JOINED[0].dtype} arrays ({', '.join(JOINED_NAMES)})"
          if len({j.dtype for j in JOINED}) == 1 else
          f"a tuple of {len(JOINED)} arrays ({', '.join(f'{j.name} {j.dtype}' for j in JOINED)})")

# The output pointers and arrays of a call: the real outputs, or the arrays of
# a complex result.
Outs = Tuple[List[int], List[np.ndarray]]


def checked_out(out: Any, layout: Layout, input_spans: Spans, inputs_key: Any) -> Outs:
    """Checks `out` against inputs of `layout` whose spans are `input_spans`
    (`inputs_key` names them); returns its output pointers and arrays: the real
    outputs, or for a result made by Result.from_complex the arrays it holds."""
    if not isinstance(out, Result):
        raise TypeError(f"out: expected a sdpminf.Result, got {type(out).__name__}")
    direct = out._direct
    if direct is None:
        arrays, names, dtypes, complex = out.arrays(), OUTPUT_NAMES, _REAL, False
    else:
        arrays, names, dtypes, complex = list(direct), JOINED_NAMES, _JOINED, True
    shapes = layout.output_shapes(complex)
    ptrs, spans = [], []
    for k, a in enumerate(arrays):
        dtype = dtypes[k]
        if type(a) is not np.ndarray or a.dtype is not dtype:
            a = arrays[k] = _plain_out(f"out.{names[k]}", a, dtype)
        if a.shape != shapes[k]:
            raise ValueError(f"out.{names[k]}: expected shape {shapes[k]}, got {a.shape}")
        p, flags = head(a)
        if flags & USABLE_OUTPUT != USABLE_OUTPUT:
            why = ("is not writeable" if not flags & WRITEABLE else
                   "is not C-contiguous" if not flags & C_CONTIGUOUS else
                   f"is not aligned to {dtype.alignment} bytes")
            raise ValueError(f"out.{names[k]}: {why}")
        ptrs.append(p)
        n = a.nbytes
        if n:
            spans.append((p, p + n, k))
    # Whether arrays overlap depends on their spans alone: the same spans
    # as the last call into this result that passed (a sweep step, a call
    # repeated on the same arrays) pass again.
    key = (inputs_key, tuple(spans))
    if key != out._checked_spans:
        check_overlaps(input_spans, spans, names)
        out._checked_spans = key
    return ptrs, arrays


def _plain_out(name: str, a: Any, dtype: np.dtype) -> np.ndarray:
    """Output `name` as a plain ndarray of `dtype`, or TypeError."""
    if isinstance(a, np.ndarray) and not isinstance(a, Masked):
        a = plain(name, a)
        if a.dtype == dtype:
            return a
    raise TypeError(f"{name}: expected a {dtype.name} numpy.ndarray, got {describe(a)}")


def check_overlaps(inputs: Spans, outputs: Spans, names: Sequence[str] = OUTPUT_NAMES) -> None:
    """ValueError if an output overlaps an input or another output (inputs may share memory).

    Spans are (first byte, end, index); one pass over them sorted by start.
    """
    end_any = end_out = 0
    first_output = len(INPUT_NAMES)  # outputs sort after the inputs, by index
    for lo, hi, k in sorted(inputs + [(p, e, first_output + k) for p, e, k in outputs]):
        if lo < (end_any if k >= first_output else end_out):
            break
        if hi > end_any:
            end_any = hi
        if k >= first_output and hi > end_out:
            end_out = hi
    else:
        return
    for p, e, k in outputs:
        _name_input_overlap(inputs, names[k], p, e)
    _name_output_overlap(outputs, names)


def _name_input_overlap(spans: Spans, name: str, lo: int, hi: int) -> None:
    """ValueError naming the first input that output `name`'s span [lo, hi) overlaps, if any."""
    for a0, a1, j in spans:
        if a0 < hi and lo < a1:
            raise ValueError(f"out.{name}: overlaps the input {INPUT_NAMES[j]}")


def _name_output_overlap(spans: Spans, names: Sequence[str]) -> None:
    """ValueError naming the first two outputs whose spans overlap, if any."""
    spans = sorted(spans)
    for (_, e0, k0), (p1, _, k1) in zip(spans, spans[1:]):
        if p1 < e0:
            k0, k1 = sorted((k0, k1))
            raise ValueError(f"out.{names[k1]}: overlaps out.{names[k0]}")


def as_out(out: Any, complex: Optional[bool]) -> Optional[Result]:
    """`out` as a Result (the arrays of a complex result become one), checked
    against `complex`."""
    if isinstance(out, tuple):
        if len(out) != len(JOINED):
            raise TypeError(f"out: expected a sdpminf.Result or {_TUPLE}, got a tuple of "
                            f"{len(out)}")
        out = Result.from_complex(*out)
    if out is not None and complex is not None and isinstance(out, Result) \
            and complex != (out._direct is not None):
        raise ValueError(f"complex={complex}: out holds "
                         f"{'complex' if complex is False else 'float64'} arrays")
    return out
