"""One pool of worker threads for the process, shared by every call.

The routine runs without the GIL (ctypes releases it), so blocks of one call
run at once on as many threads. Workers wait on one queue; a call puts its
blocks there, runs the first block itself, then waits for the rest.
"""

from __future__ import annotations

import os
import queue
import threading
from typing import Any, Callable, List, Sequence, Tuple

_lock = threading.Lock()
_tasks: "queue.SimpleQueue[Tuple[Callable[..., Any], tuple, Any, queue.SimpleQueue]]" = queue.SimpleQueue()
_workers: List[threading.Thread] = []
_local = threading.local()


def default_threads() -> int:
    """Every core this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _work() -> None:
    _local.worker = True
    while True:
        fn, args, keep, done = _tasks.get()
        try:
            fn(*args)
        except BaseException as e:  # handed to the caller, which re-raises it
            done.put(e)
        else:
            done.put(None)
        del fn, args, keep, done


def _ensure(n: int) -> None:
    with _lock:
        while len(_workers) < n:
            t = threading.Thread(target=_work, name=f"sdpminf-{len(_workers) + 1}", daemon=True)
            t.start()
            _workers.append(t)


def _forget_after_fork() -> None:
    # A child process has none of its parent's threads.
    global _lock, _tasks
    _lock = threading.Lock()
    _tasks = queue.SimpleQueue()
    _workers.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_after_fork)


def run(fn: Callable[..., Any], blocks: Sequence[tuple], threads: int, keep: Any) -> None:
    """Runs fn(*args) for every args of `blocks` on `threads` threads, and returns when all are done.

    The calling thread is one of them. Each thread takes the next block not
    yet taken, so a thread that starts late (it must first get the GIL) does
    fewer. `keep` is held by every queued task until it has finished, so the
    arrays the blocks write stay alive even if the caller is interrupted
    while waiting. A pool worker calling this runs the blocks itself.
    """
    if threads <= 1 or len(blocks) == 1 or getattr(_local, "worker", False):
        for args in blocks:
            fn(*args)
        return
    threads = min(threads, len(blocks))
    _ensure(threads - 1)
    done: queue.SimpleQueue = queue.SimpleQueue()
    take = iter(blocks).__next__  # one C-level step under the GIL: no two threads get the same

    def drain() -> None:
        for args in iter(take, None):
            fn(*args)

    for _ in range(threads - 1):
        _tasks.put((drain, (), keep, done))
    error = None
    try:
        drain()
    finally:
        for _ in range(threads - 1):
            e = done.get()
            if error is None:
                error = e
    if error is not None:
        raise error
