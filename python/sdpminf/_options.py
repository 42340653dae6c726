"""The keyword options of the entry points, declared once.

Each option is one row of `OPTIONS`: its default, its check, the text that
documents it and the kinds of entry point that take it. An entry point takes
its options as ``**options`` through the `Keywords` of its kind, which gives
the function the keyword-only signature ``help()`` and ``inspect.signature``
show, writes the options' descriptions into its docstring where that says
``{options}``, and checks what a call passes. A new option is a new row.

>>> from sdpminf import _options
>>> o = _options.Keywords("sweep").read({"threads": 2, "progress": True})
>>> o.threads, o.progress, o.fuse       # fuse: not an option of sweep, so its default
(2, True, None)
>>> _options.Keywords("call").read({"progress": True})
Traceback (most recent call last):
TypeError: unexpected keyword argument 'progress' (the options taken here are threads, pin_threads, complex)
"""

from __future__ import annotations

import inspect
import operator
from typing import Any, Callable, Dict, NamedTuple, Optional, Tuple

import numpy as np

from ._validation import REQUIRED, check_flows, describe


def _threads(value: Any) -> Optional[int]:
    if value is None or (type(value) is int and value >= 1):
        return value
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"threads: expected None or a whole number, got a bool ({value!r})")
    try:
        n = operator.index(value)
    except TypeError:
        raise TypeError(f"threads: expected None or a whole number, got {describe(value)}") from None
    if n < 1:
        raise ValueError(f"threads: expected None (every core) or a whole number of at least 1, "
                         f"got {n}")
    return n


def _flag(name: str) -> Callable[[Any], bool]:
    def check(value: Any) -> bool:
        if not isinstance(value, (bool, np.bool_)):
            raise TypeError(f"{name}: expected True or False, got {describe(value)}")
        return bool(value)
    return check


def _flag_or_none(name: str) -> Callable[[Any], Optional[bool]]:
    def check(value: Any) -> Optional[bool]:
        if value is None:
            return None
        if not isinstance(value, (bool, np.bool_)):
            raise TypeError(f"{name}: expected None, True or False, got {describe(value)}")
        return bool(value)
    return check


def _chunk_points(value: Any) -> Optional[int]:
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"chunk_points: expected a whole number or None, got {value!r}")
    try:
        n = operator.index(value)
    except TypeError:
        raise TypeError(f"chunk_points: expected a whole number or None, "
                        f"got {value!r}") from None
    if n < 1:
        raise ValueError(f"chunk_points: expected at least 1, got {n}")
    return n


def _flows(value: Any) -> Any:
    return None if value is None else check_flows(value)


def _compressor(value: Any) -> Any:
    if value is None or (callable(getattr(value, "encode", None))
                         and callable(getattr(value, "get_config", None))):
        return value
    raise TypeError(f"compressor: expected None or a numcodecs codec, got {describe(value)}")


class Option(NamedTuple):
    default: Any
    check: Callable[[Any], Any]
    annotation: str
    doc: str
    # The entry points that take it: "call" (sdpminf.unsteady_subsonic),
    # "sweep" (sdpminf.sweep), "lazy" (sdpminf.dask.unsteady_subsonic and
    # sdpminf.dask.sweep), and sdpminf.dask's "compute", "to_zarr", "open_zarr".
    kinds: Tuple[str, ...]


OPTIONS: Dict[str, Option] = {
    "threads": Option(None, _threads, "Optional[int]", """\
threads : int, optional
    How many threads compute the call; None (the default) means every
    core this process may run on. The receiving points are split into
    contiguous ranges on a thread pool kept for the process; the results
    are bit-identical to one call. More threads than the CPUs this
    process may run on are not started: the call uses one per CPU.""", ("call", "sweep")),
    "pin_threads": Option(None, _flag_or_none("pin_threads"), "Optional[bool]", """\
pin_threads : bool, optional
    Whether the pool's workers each run on a CPU of their own, not the
    caller's, with one range of receiving points per thread (True), or
    wherever the system puts them, with smaller ranges taken in turn
    (False). None (the default) takes the environment variable
    ``SDPMINF_PIN_THREADS`` (``1`` pins), else False. Both give the same
    bits; nothing is pinned where the system cannot pin threads.""", ("call", "sweep")),
    "complex": Option(None, _flag_or_none("complex"), "Optional[bool]", """\
complex : bool, optional
    Return complex128 outputs (``src``, ``dbl``, ...), filled directly
    by the call's threads, with ``src_re``, ``src_im``, ... their real and
    imaginary views (True), or the real float64 outputs (False). None (the
    default) follows `out`: complex when it holds complex arrays, else
    split. The bits are those of the split call either way.""", ("call", "sweep")),
    "progress": Option(False, _flag("progress"), "bool", """\
progress : bool, optional
    Show a progress bar. A numpy sweep draws it on stderr (tqdm when it
    is installed, else a plain line); sdpminf.dask uses Dask's own
    (``distributed.progress`` with a client, else
    ``dask.diagnostics.ProgressBar``). Off by default.""", ("sweep", "compute", "to_zarr")),
    "chunk_points": Option(None, _chunk_points, "Optional[int]", """\
chunk_points : int, optional
    Receiving points per chunk of the lazy arrays; None (the default)
    gives about ``sdpminf.dask.CHUNK_BYTES`` of output (all the matrices)
    per chunk.""", ("lazy",)),
    "fuse": Option(None, _flag_or_none("fuse"), "Optional[bool]", """\
fuse : bool, optional
    For a sweep or call built by sdpminf.dask: compute with one task per
    chunk of receiving points, every flow in turn into one buffer (True),
    or one task per flow and chunk (False). None (the default) fuses when
    there are at least as many chunks as workers. The bits are the same
    either way.""", ("compute", "to_zarr")),
    "overwrite": Option(False, _flag("overwrite"), "bool", """\
overwrite : bool, optional
    Replace a store this package wrote at the path (otherwise that is an
    error). Nothing else is ever replaced.""", ("to_zarr",)),
    "resume": Option(False, _flag("resume"), "bool", """\
resume : bool, optional
    Continue a store this package wrote for the same problem, computing
    only the chunks it has not recorded (a complete store is left as it
    is); with another problem there, `overwrite` decides as without
    resume.""", ("to_zarr",)),
    "compute": Option(True, _flag("compute"), "bool", """\
compute : bool, optional
    Write now (the default), or return a dask Delayed that writes when it
    is computed (False).""", ("to_zarr",)),
    "compressor": Option(None, _compressor, "Any", """\
compressor : numcodecs codec, optional
    How the chunks are compressed; None (the default) stores the bytes as
    they are, since the coefficients hardly compress.""", ("to_zarr",)),
    "flows": Option(None, _flows, "Optional[Sequence[Tuple[float, float]]]", """\
flows : sequence of (K, M), optional
    The flows to record, for a result that does not carry them (a numpy
    Result holds no flow); None (the default) records the result's.""", ("to_zarr",)),
    "checksums": Option(True, _flag("checksums"), "bool", """\
checksums : bool, optional
    Record each chunk's xxh3-128 digest as it is written (the default),
    while the block is in cache. False records only its size, for stores
    that will not need ``open_zarr(verify=True)`` to find an altered byte.""", ("to_zarr",)),
    "verify": Option(None, _flag_or_none("verify"), "Optional[bool]", """\
verify : bool, optional
    Read every chunk and compare it with the checksum recorded when it was
    written. None (the default) does so for stores of up to
    ``sdpminf.dask.VERIFY_BYTES`` of arrays and otherwise checks only that
    every chunk is there (and, uncompressed, has its size).""", ("open_zarr",)),
    "allow_incomplete": Option(False, _flag("allow_incomplete"), "bool", """\
allow_incomplete : bool, optional
    Return an incomplete store (one whose writing was interrupted) instead
    of raising: chunks not written read as NaN, and the result's
    `missing_flows` and `missing_chunks` say which.""", ("open_zarr",)),
}


class Options(tuple):
    """The checked options of one call; those its entry point does not take keep their defaults.

    A tuple, one value per row of `OPTIONS`, read by name.
    """

    __slots__ = ()

    def __new__(cls, **values: Any) -> "Options":
        return tuple.__new__(cls, [values.get(n, o.default) for n, o in OPTIONS.items()])

    def __repr__(self) -> str:
        return f"Options({', '.join(f'{n}={v!r}' for n, v in zip(OPTIONS, self))})"


for _i, _name in enumerate(OPTIONS):
    setattr(Options, _name, property(operator.itemgetter(_i), doc=OPTIONS[_name].doc))
del _i, _name


def _indent(text: str, by: str) -> str:
    return "\n".join(by + line if line else line for line in text.splitlines())


class Keywords:
    """The options the entry points of one kind take."""

    def __init__(self, kind: str) -> None:
        self.names = tuple(n for n, o in OPTIONS.items() if kind in o.kinds)
        self.defaults = Options()
        self._index = {n: i for i, n in enumerate(OPTIONS) if n in self.names}
        self._checks = [o.check for o in OPTIONS.values()]

    def read(self, given: Dict[str, Any]) -> Options:
        """The checked options of a call's ``**options``; TypeError for one not taken."""
        if not given:
            return self.defaults
        values = list(self.defaults)
        for name, value in given.items():
            i = self._index.get(name)
            if i is None:
                raise TypeError(f"unexpected keyword argument {name!r} (the options taken "
                                f"here are {', '.join(self.names)})")
            values[i] = self._checks[i](value)
        return tuple.__new__(Options, values)

    def entry(self, fn: Callable[..., Any]) -> Callable[..., Any]:
        """Decorates an entry point whose last parameter is ``**options``."""
        sig = inspect.signature(fn)
        # K and M default to REQUIRED only so that a call that names a flow wrongly
        # reaches the entry point's own message: the signature shows them as required.
        params = [p.replace(default=p.empty) if p.default is REQUIRED else p
                  for p in sig.parameters.values() if p.kind is not p.VAR_KEYWORD]
        params += [inspect.Parameter(n, inspect.Parameter.KEYWORD_ONLY,
                                     default=OPTIONS[n].default,
                                     annotation=OPTIONS[n].annotation) for n in self.names]
        fn.__signature__ = sig.replace(parameters=params)
        if fn.__doc__ and "{options}" in fn.__doc__:
            line = next(ln for ln in fn.__doc__.splitlines() if "{options}" in ln)
            by = line[:line.index("{options}")]
            text = "\n".join(OPTIONS[n].doc for n in self.names)
            fn.__doc__ = fn.__doc__.replace(line, _indent(text, by))
        return fn
