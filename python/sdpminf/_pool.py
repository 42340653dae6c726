"""One pool of worker threads for the process, shared by every call.

The pool is native (sdpminf_pool.so, beside this package or beside the
library loaded): one ctypes call starts a call's blocks on its workers,
which never take the GIL, and runs blocks on the calling thread too; the
caller then waits in short waits (WAIT_MS), back in Python between them so
that Ctrl-C is seen, and returns only when no worker is still running one
of its blocks, whatever interrupts it meanwhile. Where that module is not
found, the same pool runs on Python threads: the routine runs without the
GIL (ctypes releases it), each worker waits on a queue of its own, and a
call wakes the workers it uses itself, one put each.

Placement: with it on, each worker is pinned to one CPU of the calling
thread's affinity set, never the CPU the caller runs on, and a call is cut
into one block per thread. Off, workers may run anywhere in that set, and a
call is cut into more, smaller blocks so that a thread that starts late or
shares its CPU does less of the work.
"""

from __future__ import annotations

import ctypes
import os
import queue
import threading
import warnings
from typing import Any, Callable, FrozenSet, List, Optional, Sequence, Tuple

import numpy as np

from . import _slots
from ._elf import check_shared_object

PLACEMENT_VARIABLE = "SDPMINF_PIN_THREADS"
_CAN_PIN = hasattr(os, "sched_setaffinity") and hasattr(os, "sched_getaffinity")

_lock = threading.Lock()
_workers: List["_Worker"] = []
_local = threading.local()


def _cpu_getter() -> Callable[[], int]:
    try:
        fn = ctypes.CDLL(None, use_errno=True).sched_getcpu
    except (OSError, AttributeError, TypeError):
        return lambda: -1
    fn.argtypes, fn.restype = [], ctypes.c_int
    return fn


_current_cpu = _cpu_getter() if _CAN_PIN else (lambda: -1)


def affinity() -> FrozenSet[int]:
    """The CPUs the calling thread may run on (empty where the system does not say)."""
    if _CAN_PIN:
        try:
            return frozenset(os.sched_getaffinity(0))
        except OSError:
            pass
    return frozenset()


def cpu_limit(cpus: FrozenSet[int]) -> int:
    """How many threads a call may use: one per CPU of `cpus`, else per CPU of the machine."""
    return len(cpus) or os.cpu_count() or 1


def placement_default() -> bool:
    """Whether calls pin their workers unless told: the environment's setting, else not.

    Pinned workers cannot leave a CPU that other work also wants, and with
    one range a thread the slowest sets the call's time: on a shared machine
    pinning measured far slower when it was busy and barely faster when it
    was not (docs/performance.md, Python).
    """
    value = os.environ.get(PLACEMENT_VARIABLE, "").strip().lower()
    return value in ("1", "true", "yes", "on")


class _Job:
    """The blocks of one call, taken one at a time by the caller and the workers.

    Workers count themselves in `active` before they take a block and out
    when they take no more; once `stopped`, nothing more is handed out. The
    caller's own blocks need no count: when it waits, it runs none.
    """

    __slots__ = ("fn", "blocks", "keep", "lock", "next", "stopped", "active", "idle", "error")

    def __init__(self, fn: Callable[..., Any], blocks: Sequence[tuple], keep: Any) -> None:
        self.fn, self.blocks, self.keep = fn, blocks, keep
        self.lock = threading.Lock()
        self.next = 0
        self.stopped = False
        self.active = 0
        self.idle: "queue.SimpleQueue[None]" = queue.SimpleQueue()
        self.error: Optional[BaseException] = None

    def take(self) -> Optional[tuple]:
        with self.lock:
            i = self.next
            if self.stopped or i >= len(self.blocks):
                return None
            self.next = i + 1
        return self.blocks[i]

    def drain(self) -> None:
        """The caller's share: blocks until none is left."""
        fn, take = self.fn, self.take
        args = take()
        while args is not None:
            fn(*args)
            args = take()

    def work(self) -> None:
        """A worker's share; never raises."""
        with self.lock:
            if self.stopped or self.next >= len(self.blocks):
                return
            self.active += 1
        try:
            self.drain()
        except BaseException as e:  # handed to the caller, which re-raises it
            with self.lock:
                self.stopped = True
                if self.error is None:
                    self.error = e
        finally:
            with self.lock:
                self.active -= 1
                last = self.active == 0
            if last:
                self.idle.put(None)

    def finish(self) -> Optional[BaseException]:
        """Stops handing out blocks and waits until no worker runs one.

        An exception while waiting (a KeyboardInterrupt) does not end the
        wait; the first one is returned, for the caller to raise.
        """
        pending = None
        while True:
            try:
                with self.lock:
                    self.stopped = True
                    if not self.active:
                        return pending
                self.idle.get()
            except BaseException as e:
                if pending is None:
                    pending = e


class _Worker:
    __slots__ = ("tasks", "placed", "thread")

    def __init__(self, number: int) -> None:
        self.tasks: "queue.SimpleQueue[Tuple[_Job, Optional[FrozenSet[int]]]]" = queue.SimpleQueue()
        self.placed: Optional[FrozenSet[int]] = None  # the CPUs it was last told to run on
        self.thread = threading.Thread(target=self._loop, name=f"sdpminf-{number}", daemon=True)

    def _loop(self) -> None:
        _local.worker = True
        tasks = self.tasks
        while True:
            job, cpus = tasks.get()
            if cpus is not None and cpus != self.placed:
                try:
                    os.sched_setaffinity(0, cpus)
                    self.placed = cpus
                except OSError:  # a CPU gone offline, a sandbox: run where we are
                    self.placed = None
            job.work()
            del job


def _ensure(n: int) -> List[_Worker]:
    """The first n workers (fewer if the system will not start more threads)."""
    with _lock:
        while len(_workers) < n:
            w = _Worker(len(_workers) + 1)
            try:
                w.thread.start()
            except RuntimeError:
                break
            _workers.append(w)
        return _workers[:n]


def _forget_after_fork() -> None:
    # A child process has none of its parent's threads, and a lock another
    # thread held at the fork stays held in the child.
    global _lock, _workers, _local
    _lock = threading.Lock()
    _workers = []
    _local = threading.local()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_after_fork)


# ---- The native pool (python/native/sdpminf_pool.c).

POOL_NAME = "sdpminf_pool.so"
WAIT_MS = 10  # the longest a Ctrl-C waits to be seen
KIND_SPLIT, KIND_COMPLEX, KIND_INTERLEAVE = 0, 1, 2  # enum sdpminf_pool_kind
_P, _I, _LL = ctypes.c_void_p, ctypes.c_int, ctypes.c_longlong


class Slots(ctypes.Structure):
    """struct sdpminf_slots (src/routine_slots.h): the routine's arguments."""
    _fields_ = [("inputs", _P * len(_slots.INPUTS)), ("flow", _P),
                ("counts", _I * len(_slots.COUNTS)), ("outputs", _P * len(_slots.OUTPUTS))]


class PoolCall(ctypes.Structure):
    """struct sdpminf_pool_call (python/native/sdpminf_pool.h): one call of the pool."""
    _fields_ = [("job", _P), ("kind", _I), ("threads", _I), ("pin", _I), ("wait_ms", _I),
                ("blocks", _LL), ("piece_pairs", _LL), ("routine", _P), ("args", Slots),
                ("dest", _P * len(_slots.OUTPUTS)), ("joined", _I * len(_slots.OUTPUTS)),
                ("re", _P), ("im", _P), ("elements", _LL), ("streaming", _I)]


# What the module was built with, as sdpminf_pool_layout says it: its call's
# size and the slot counts.
LAYOUT = (ctypes.sizeof(PoolCall), len(_slots.INPUTS), len(_slots.COUNTS), len(_slots.OUTPUTS))

# enum sdpminf_pool_joined: how a complex call writes each output slot, as
# the arrays of a complex result (_slots.JOINED) hold them.
IMAGINARY, ALONE, PAIR = 0, 1, 2
def _joined_of(k: int, j: _slots.Joined) -> int:
    if not j.is_complex:
        return ALONE
    return PAIR if k == j.slots[0] else IMAGINARY


_JOINED = (_I * len(_slots.OUTPUTS))(*(_joined_of(k, _slots.JOINED[i])
                                       for k, i in enumerate(_slots.JOINED_OF_OUTPUT)))


def set_joined(call: PoolCall, ptrs: Sequence[int]) -> None:
    """Where a complex call writes: `ptrs`, the arrays of a complex result."""
    call.dest[:] = [ptrs[i] for i in _slots.JOINED_OF_OUTPUT]
    call.joined = _JOINED


class OtherLayout(OSError):
    """A native pool built for other slots or another PoolCall than this package's."""


class _Native:
    """The loaded module's three entry points, taking a PoolCall's address."""

    __slots__ = ("path", "run", "wait", "stop")

    def __init__(self, path: str) -> None:
        lib = ctypes.CDLL(path)
        try:
            built = tuple((ctypes.c_longlong * len(LAYOUT)).in_dll(lib, "sdpminf_pool_layout"))
        except ValueError:  # a module older than this check
            raise OtherLayout(f"{path}: does not say which slots it was built for") from None
        if built != LAYOUT:
            raise OtherLayout(f"{path}: built for calls of {built[0]} bytes and {built[1:]} "
                              f"input, count and output slots, where this package has "
                              f"{LAYOUT[0]} and {LAYOUT[1:]}")
        self.path = path
        self.run, self.wait, self.stop = (lib.sdpminf_pool_run, lib.sdpminf_pool_wait,
                                          lib.sdpminf_pool_stop)
        for fn in (self.run, self.wait, self.stop):
            fn.argtypes = [_P]
        self.run.restype = self.wait.restype = _I
        self.stop.restype = None


_native: Any = None  # None: not looked for yet; False: not found; else a _Native


def native() -> Optional[_Native]:
    """The native pool, loading it at the first call; None where it is not found."""
    global _native
    found = _native
    if found is None:
        with _lock:
            if _native is None:
                _native = _load_native()
            found = _native
    return found or None


def _load_native() -> Any:
    from . import _library  # the library's directory: a build tree holds both

    places = [os.path.join(os.path.dirname(os.path.abspath(__file__)), POOL_NAME)]
    try:
        places.append(os.path.join(os.path.dirname(_library.load()._name), POOL_NAME))
    except (OSError, TypeError):
        pass
    for path in places:
        if os.path.isfile(path):
            try:
                check_shared_object(path)  # a file cut short would crash dlopen
                return _Native(path)
            except OtherLayout as e:  # of another build: it would write elsewhere
                warnings.warn(f"{e}; the package's threads run on Python's pool instead",
                              RuntimeWarning, stacklevel=2)
            except (OSError, AttributeError):
                pass
    return False


class _NativeJob:
    """A call on the native pool that may still run: `finish` stops and waits for it."""

    __slots__ = ("call", "pool", "keep")

    def __init__(self, call: PoolCall, pool: _Native, keep: Any) -> None:
        self.call, self.pool, self.keep = call, pool, keep

    def finish(self) -> Optional[BaseException]:
        """No more blocks handed out, then waits until the job is over; an
        exception meanwhile does not end the wait, the first is returned."""
        pending, at = None, ctypes.addressof(self.call)
        while True:
            try:
                self.pool.stop(at)
                if self.pool.wait(at):
                    return pending
            except BaseException as e:
                if pending is None:
                    pending = e


def run_native(pool: _Native, call: PoolCall, keep: Any) -> None:
    """Runs `call` on the native pool and returns when no thread runs a block
    of it. Interrupted (KeyboardInterrupt), it stops handing out blocks and
    waits for the running ones before raising. `keep` is held until then."""
    finish_earlier_call()
    call.wait_ms = WAIT_MS
    job = _NativeJob(call, pool, keep)
    _local.unfinished = job
    at = ctypes.addressof(call)
    try:
        done = pool.run(at)
        if done < 0:
            raise MemoryError("no memory for the thread pool's call")
        while not done:
            done = pool.wait(at)
    finally:
        if call.job:
            job.finish()
        _local.unfinished = None


INTERLEAVE_PER_THREAD = 1 << 17  # elements: about 0.1 ms of copying
# Complex outputs of at least this many bytes are written with non-temporal
# stores, which measured faster for outputs that outgrow the caches.
STREAMING_BYTES = 1 << 25


def interleave(out: Any, re: Any, im: Any, threads: Optional[int]) -> bool:
    """Fills the complex128 array `out` from the float64 arrays `re` and `im`
    (C-contiguous, aligned, one shape) on up to `threads` threads of the
    native pool (None: one per CPU), every bit kept; False, with nothing
    done, where there is no native pool."""
    pool = native()
    if pool is None:
        return False
    n = re.size
    most = n // INTERLEAVE_PER_THREAD
    if most > 1 and threads != 1:
        limit = cpu_limit(affinity())
        threads = max(1, min(limit if threads is None else threads, limit, most))
    else:
        threads = 1
    call = PoolCall(kind=KIND_INTERLEAVE, threads=threads, pin=placement_default(),
                    blocks=threads * 4, re=re.ctypes.data, im=im.ctypes.data, elements=n,
                    streaming=16 * n >= STREAMING_BYTES)
    call.dest[0] = out.ctypes.data
    run_native(pool, call, (out, re, im))
    return True


# Below this many elements numpy's copy is as fast as starting threads.
THREADED_ELEMENTS = 1 << 17
F64 = np.dtype(np.float64)


def exact_complex(re: Any, im: Any, threads: Optional[int] = 1) -> Any:
    """complex128 whose real and imaginary parts are exactly the bits of re and im,
    copied on up to `threads` threads (None: every CPU this thread may use)."""
    if isinstance(re, np.ndarray) and isinstance(im, np.ndarray):
        c = np.empty(re.shape, np.complex128)
        if (re.size >= THREADED_ELEMENTS and re.shape == im.shape and re.dtype == F64
                and im.dtype == F64 and re.flags.c_contiguous and im.flags.c_contiguous
                and re.flags.aligned and im.flags.aligned
                and interleave(c, re, im, threads)):
            return c
        c.real[...] = re
        c.imag[...] = im
        return c
    if hasattr(re, "map_blocks"):  # a lazy array: the same, block by block, one thread each
        return re.map_blocks(exact_complex, im, dtype=np.complex128)
    raise TypeError(f"complex results need numpy arrays, not {type(re).__name__}")


def plan(cpus: FrozenSet[int], workers: int, pin: bool) -> List[Optional[FrozenSet[int]]]:
    """Where each of the first `workers` workers runs: one CPU of `cpus` each,
    skipping the caller's, when pinned; anywhere in `cpus` otherwise."""
    if not cpus or not _CAN_PIN:
        return [None] * workers
    if not pin or workers > len(cpus) - 1:
        return [cpus] * workers
    here = _current_cpu()
    others = [c for c in sorted(cpus) if c != here]
    return [frozenset((others[w % len(others)],)) for w in range(workers)]


def finish_earlier_call() -> None:
    """Waits until no worker writes for an earlier call of this thread.

    A call that an exception ended before its wait began (a Ctrl-C in the few
    bytecodes between the caller's own share and the wait) may still have
    workers writing: they are stopped and waited for here, before a new call
    writes anything, so its outputs are exact whatever came before. A Ctrl-C
    during this wait is raised once the wait is over.
    """
    left = getattr(_local, "unfinished", None)
    if left is not None:
        pending = left.finish()
        _local.unfinished = None
        if pending is not None:
            raise pending


def run(fn: Callable[..., Any], blocks: Sequence[tuple], threads: int, keep: Any,
        places: Optional[List[Optional[FrozenSet[int]]]] = None) -> None:
    """Runs fn(*args) for every args of `blocks` on `threads` threads, and returns
    when no thread runs one any more.

    The calling thread is one of them; worker k runs where places[k] says
    (see `plan`). If the caller is interrupted (KeyboardInterrupt) or a
    block raises, no further block is started, the running ones are waited
    for, and the exception is raised: the blocks' outputs are then partly
    written. `keep` is held until every worker is done with the call. A pool
    worker calling this runs the blocks itself.
    """
    finish_earlier_call()
    if threads <= 1 or len(blocks) == 1 or getattr(_local, "worker", False):
        for args in blocks:
            fn(*args)
        return
    threads = min(threads, len(blocks))
    job = _Job(fn, blocks, keep)
    _local.unfinished = job
    ran = False
    try:
        workers = _ensure(threads - 1)
        if places is None:
            places = [None] * len(workers)
        for w, cpus in zip(workers, places):
            w.tasks.put((job, cpus))
        job.drain()
        ran = True
    finally:
        # Whatever ended the caller's share, no worker may still be writing
        # when this returns or raises.
        interrupted = job.finish()
        _local.unfinished = None
        if ran:
            error = interrupted or job.error
            if error is not None:
                raise error
