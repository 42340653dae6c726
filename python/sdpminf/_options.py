"""The keyword options of the entry points, declared once.

Each option is one row of `OPTIONS`: its default, its check, the text that
documents it and the kinds of entry point that take it. An entry point takes
its options as ``**options`` through the `Keywords` of its kind, which gives
the function the keyword-only signature ``help()`` and ``inspect.signature``
show, writes the options' descriptions into its docstring where that says
``{options}``, and checks what a call passes. A new option is a new row.

>>> from sdpminf import _options
>>> _options.Keywords("sweep").read({"threads": 2, "progress": True})
Options(threads=2, pin_threads=None, progress=True)
>>> _options.Keywords("call").read({"progress": True})
Traceback (most recent call last):
TypeError: unexpected keyword argument 'progress' (the options taken here are threads, pin_threads)
"""

from __future__ import annotations

import inspect
import operator
from typing import Any, Callable, Dict, NamedTuple, Optional, Tuple

import numpy as np

from ._validation import describe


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


def _pin(value: Any) -> Optional[bool]:
    if value is None:
        return None
    return _flag("pin_threads")(value)


class Option(NamedTuple):
    default: Any
    check: Callable[[Any], Any]
    annotation: str
    doc: str
    kinds: Tuple[str, ...]  # the entry points that take it: "call", "sweep"


OPTIONS: Dict[str, Option] = {
    "threads": Option(None, _threads, "Optional[int]", """\
threads : int, optional
    How many threads compute the call; None (the default) means every
    core this process may run on. The receiving points are split into
    contiguous ranges on a thread pool kept for the process; the results
    are bit-identical to one call. More threads than the CPUs this
    process may run on are not started: the call uses one per CPU.""", ("call", "sweep")),
    "pin_threads": Option(None, _pin, "Optional[bool]", """\
pin_threads : bool, optional
    Whether the pool's workers each run on a CPU of their own, not the
    caller's, with one range of receiving points per thread (True), or
    wherever the system puts them, with smaller ranges taken in turn
    (False). None (the default) takes the environment variable
    ``SDPMINF_PIN_THREADS`` (``1`` pins), else False. Both give the same
    bits; nothing is pinned where the system cannot pin threads.""", ("call", "sweep")),
    "progress": Option(False, _flag("progress"), "bool", """\
progress : bool, optional
    Show a progress bar on stderr (tqdm when it is installed, else a
    plain line). Off by default.""", ("sweep",)),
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
        params = [p for p in sig.parameters.values() if p.kind is not p.VAR_KEYWORD]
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
