"""How a call is spread over threads: how many run, and into how many blocks
of receiving points the work is cut."""

from __future__ import annotations

from typing import FrozenSet, List, Optional, Tuple

from . import _pool

MIN_PAIRS_PER_THREAD = 1 << 16  # about 0.3 ms of work
MIN_PAIRS_PER_BLOCK = 1 << 14
BLOCKS_PER_THREAD = 4
PINNED_BLOCKS_PER_THREAD = 1
# A complex call computes pieces of this many pairs of one panel set into
# split scratch (8 x PIECE_PAIRS bytes an output of the panel set with the
# most, a thread, in its L2 cache) and interleaves them into the
# complex outputs.
PIECE_PAIRS = 16384
_NO_CPUS: FrozenSet[int] = frozenset()


def threads_for(nq: int, pairs: int, threads: Optional[int]) -> Tuple[int, int, FrozenSet[int]]:
    """(threads, most, cpus) for a call of `nq` receiving points and `pairs`
    pairs asking for `threads` (None: as many as useful): each thread gets at
    least MIN_PAIRS_PER_THREAD pairs (a thread woken costs some microseconds),
    at most `most` would be useful, and no more run than the CPUs this thread
    may use (`cpus`, empty when not looked up)."""
    most = min(nq, max(1, pairs // MIN_PAIRS_PER_THREAD))
    cpus = _NO_CPUS
    if most > 1 and (threads is None or threads > 1):
        cpus = _pool.affinity()
        limit = _pool.cpu_limit(cpus)
        threads = min(limit if threads is None else threads, limit, most)
    else:
        threads = 1
    return threads, most, cpus


def blocks_for(nq: int, pairs: int, threads: int, one_each: bool) -> int:
    """The blocks the work of more than one thread is cut into: one range
    each where every thread has a CPU of its own (`one_each`), else up to
    BLOCKS_PER_THREAD for each, taken in turn, so that threads that start
    late or run slow do less of it."""
    per_thread = PINNED_BLOCKS_PER_THREAD if one_each else BLOCKS_PER_THREAD
    return min(nq, threads * per_thread, max(threads, pairs // MIN_PAIRS_PER_BLOCK))


def row_ranges(nq: int, blocks: int) -> List[Tuple[int, int]]:
    """`blocks` contiguous ranges [q0, q1) of the `nq` receiving points, as even as can be."""
    return [(nq * b // blocks, nq * (b + 1) // blocks) for b in range(blocks)]
