#!/usr/bin/env python3
"""The Python interface against the C host, in one process, and its overhead.

    SDPMINF_LIBRARY=build/release/sdpminf_unsteadyso.so \\
        /usr/bin/python3 bench/python_bench.py --rounds 41

Prints markdown tables:

- The wing case (40 x 40 receiving points, 40 x 40 source-and-doublet and
  25 x 40 doublet-only panels, 4.16 million pairs, 161 MB per call) through
  the Python package and through the C host of the benchmark
  (bench/pool.c, loaded from build/release/bench/bench_host.so, or
  $SDPMINF_BENCH_HOST), both with their threads unpinned and pinned one per
  CPU, at 1, 2, 4, 8 threads and every CPU of the affinity set, beside the
  memory floor (the steady matrices read and every output written once,
  with regular and with streaming stores) split the same way over the
  pinned C pool. Once into outputs reused call after call (`out=`), once
  into fresh outputs (the Python call's own new Result, and new numpy
  arrays for the C host each call).
- The wing case returning complex results (complex=True, or out= the
  complex arrays) against the same call returning split arrays, and the
  split call read as complex afterwards (r.src, r.dbl, ...), on 1 thread
  and every CPU; the goal: complex at most 1.3x split.
- The goals: Python within 1.05x of the C host placed the same way; at or
  below the unpinned C host from 4 threads; from 8 threads at most 1.2x the
  regular-store floor; a 1-pair call with out= at or below 28 us.
- The per-call overhead of a 1-pair call and of a sweep step, against a bare
  ctypes call of the routine with the pointers ready.
- With --scaling, the thread scaling of the wing case, of the same points as
  one row (mc = 1) and of a small case (20 x 20 points, 9.6 MB per call).

Every variant runs once per round, in turn, round after round, so a change in
the machine's load falls on all of them; the tables give medians over the
rounds, and the ratios are medians of each round's ratio. The package's pool
is one for the process, so a Python call placed unlike the Python call before
it is preceded by an untimed call placed like it (the move of the workers is
not what a program that keeps one placement pays).
"""

import argparse
import ctypes
import os
import statistics
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
import sdpminf  # noqa: E402
from sdpminf import _slots  # noqa: E402
from sdpminf._system import cpu_name  # noqa: E402

K, M = 0.5, 0.3


def median_seconds(fn, repeats, inner=1):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(inner):
            fn()
        times.append((time.perf_counter() - t0) / inner)
    return statistics.median(times)


def case(mc, nc, mp, np_, md, nd, seed=0):
    """Every input of the routine, in slot order, uniform in [-1, 1]."""
    rng = np.random.default_rng(seed)
    grids = {_slots.RECEIVING: (mc, nc), _slots.SOURCE_DOUBLET: (mp, np_),
             _slots.DOUBLET_ONLY: (md, nd)}
    return {name: rng.uniform(-1, 1, (grids[_slots.RECEIVING] if kind == _slots.PAIR else ())
                              + grids[grid])
            for name, grid, kind in _slots.INPUTS}


def output_shapes(c):
    """The shape of each output of a call on case c, in slot order: that of its
    panel set's steady matrices."""
    return [c[_slots.inputs_of(o.panel_set, _slots.PAIR)[0]].shape for o in _slots.OUTPUTS]


# ---- The C host (bench/pool.c and bench/floor.cpp), through ctypes.

P = ctypes.c_void_p


def library_call_type(h):
    """struct library_call (bench/pool.h) of the host h: the routine, then struct
    sdpminf_slots (src/routine_slots.h), the inputs in the routine's order, the flow
    pair, the counts and the outputs, as many as the host was built with."""
    inputs, counts, outputs = (ctypes.c_int * 3).in_dll(h, "library_call_slots")

    class LibraryCall(ctypes.Structure):
        _fields_ = [("routine", P), ("inputs", P * inputs), ("flow", P),
                    ("counts", ctypes.c_int * counts), ("outputs", P * outputs)]
    return LibraryCall


class FloorCall(ctypes.Structure):  # struct floor_call, bench/floor.h
    _fields_ = ([("kind", ctypes.c_int)]
                + [(n, P) for n in _slots.STEADY_NAMES + _slots.OUTPUT_NAMES]
                + [(n, ctypes.c_int64) for n in ("nq", "na", "nb")])


class Host:
    """The C host: pthreads pools over the shipped library, and the floor."""

    def __init__(self, host_path, library_path):
        h = ctypes.CDLL(host_path)
        h.pool_start.restype = P
        h.pool_start.argtypes = [ctypes.c_int, ctypes.c_int]
        h.pool_run.argtypes = [P, P, P]
        h.pool_stop.argtypes = [P]
        h.floor_regular_kind.restype = ctypes.c_int
        h.floor_streaming_kind.restype = ctypes.c_int
        self.h = h
        self.LibraryCall = library_call_type(h)
        try:  # the library stays loaded while self.library holds it
            self.library = ctypes.CDLL(library_path)
            self.routine = ctypes.cast(self.library.sdpminf_unsteady_subsonic, P).value
        except (OSError, AttributeError) as e:
            sys.exit(f"the C host cannot load {library_path}: {e}")
        self.library_part = ctypes.cast(h.library_part, P).value
        self.floor_part = ctypes.cast(h.floor_part, P).value
        self.pools = {}
        self.flow = (ctypes.c_double * 2)(K, M)

    def pool(self, threads, pinned):
        key = (threads, pinned)
        if key not in self.pools:
            self.pools[key] = self.h.pool_start(threads, 1 if pinned else 0)
        return self.pools[key]

    def call(self, c, outs):
        a = [c[n] for n in _slots.INPUT_NAMES]
        counts = sum((c[_slots.inputs_of(g)[0]].shape for g in _slots.GRIDS), ())
        fields = dict(self.LibraryCall._fields_)
        return self.LibraryCall(self.routine, fields["inputs"](*(x.ctypes.data for x in a)),
                                ctypes.addressof(self.flow), fields["counts"](*counts),
                                fields["outputs"](*(o.ctypes.data for o in outs)))

    def run(self, threads, pinned, call):
        self.h.pool_run(self.pool(threads, pinned), self.library_part, ctypes.byref(call))

    def floor(self, kind, c, outs):
        return FloorCall(kind, *(c[n].ctypes.data for n in _slots.STEADY_NAMES),
                         *(o.ctypes.data for o in outs),
                         *(c[_slots.inputs_of(g)[0]].size for g in _slots.GRIDS))

    def run_floor(self, threads, fc):
        self.h.pool_run(self.pool(threads, True), self.floor_part, ctypes.byref(fc))

    def stop(self):
        for p in self.pools.values():
            self.h.pool_stop(p)
        self.pools.clear()


# ---- The Python package's placement.

def python_placements():
    """{"unpinned": kwargs, "pinned": kwargs} for unsteady_subsonic, or {}
    when this package chooses no placement per call."""
    c = case(1, 1, 1, 1, 1, 1)
    try:
        sdpminf.unsteady_subsonic(**c, K=K, M=M, threads=1, pin_threads=False)
    except TypeError:
        return {}
    return {"unpinned": {"pin_threads": False}, "pinned": {"pin_threads": True}}


def python_pins_by_default():
    """Whether a call without pin_threads pins (the package's own default)."""
    pool = getattr(sdpminf, "_pool", None)
    default = getattr(pool, "placement_default", None)
    return bool(default()) if default else False


# ---- The one-process comparison.

def fresh_outputs(c):
    return [np.empty(s) for s in output_shapes(c)]


def line_aligned(shape):
    """An empty array that starts on a 64-byte boundary, as the streaming floor
    needs of all its outputs (np.empty gives each its own offset)."""
    n = int(np.prod(shape))
    buf = np.empty(n * 8 + 64, dtype=np.uint8)
    start = -buf.ctypes.data % 64
    return buf[start:start + n * 8].view(np.float64).reshape(shape)


def compare(host, counts, rounds):
    """The samples of every variant, name -> threads -> [seconds per round]."""
    c = case(40, 40, 40, 40, 25, 40)
    placements = python_placements()
    out = sdpminf.Result.empty(c["src_steady"].shape, c["dd_steady"].shape)
    outs = fresh_outputs(c)
    for a in outs:
        a.fill(0.0)
    call = host.call(c, outs)
    # Both sides must compute the same call: the C host's outputs, split over
    # the most threads measured, against the package's, bit for bit.
    host.run(max(counts), False, call)
    want = sdpminf.unsteady_subsonic(**c, K=K, M=M, threads=1)
    for name, got, exp in zip(_slots.OUTPUT_NAMES, outs, want.arrays()):
        if not np.array_equal(got.view(np.uint64), np.ascontiguousarray(exp).view(np.uint64)):
            sys.exit(f"the C host's {name} differs from the package's: the two do not make "
                     "the same call (bench/pool.h against this script's LibraryCall?)")
    floor_outs = [line_aligned(s) for s in output_shapes(c)]
    for a in floor_outs:
        a.fill(0.0)
    floors = {"floor, regular stores": host.floor(host.h.floor_regular_kind(), c, floor_outs)}
    if host.h.floor_streaming_kind() >= 0:
        floors["floor, streaming stores"] = host.floor(host.h.floor_streaming_kind(), c,
                                                       floor_outs)

    def c_fresh(n, pinned):
        o = fresh_outputs(c)
        host.run(n, pinned, host.call(c, o))
        del o

    variants = []
    for place in ("unpinned", "pinned"):
        pinned = place == "pinned"
        variants.append((f"C host {place}, out reused",
                         lambda n, p=pinned: host.run(n, p, call)))
        kw = placements.get(place)
        if kw is not None:
            variants.append((f"Python {place}, out reused",
                             lambda n, kw=kw: sdpminf.unsteady_subsonic(
                                 **c, K=K, M=M, out=out, threads=n, **kw)))
    variants.append(("Python default, out reused",
                     lambda n: sdpminf.unsteady_subsonic(**c, K=K, M=M, out=out, threads=n)))
    for name, fc in floors.items():
        variants.append((name, lambda n, fc=fc: host.run_floor(n, fc)))
    for place in ("unpinned", "pinned"):
        pinned = place == "pinned"
        variants.append((f"C host {place}, fresh outputs",
                         lambda n, p=pinned: c_fresh(n, p)))
        kw = placements.get(place)
        if kw is not None:
            variants.append((f"Python {place}, fresh outputs",
                             lambda n, kw=kw: sdpminf.unsteady_subsonic(**c, K=K, M=M, threads=n,
                                                                        **kw)))
    variants.append(("Python default, fresh outputs",
                     lambda n: sdpminf.unsteady_subsonic(**c, K=K, M=M, threads=n)))

    # The Python pool is one for the process: a call placed unlike the one
    # before it first moves the workers (a pinned worker may wait for its CPU
    # for milliseconds), which a program that keeps one placement never
    # pays. So such a call is preceded by one untimed call placed the same way.
    default_place = "pinned" if placements and python_pins_by_default() else "unpinned"

    def placement(name):
        if not name.startswith("Python"):
            return None
        place = name.split()[1].rstrip(",")
        return default_place if place == "default" else place

    last = [None]

    def untimed(name, fn, n):
        place = placement(name)
        if place is not None and place != last[0]:
            fn(n)
            last[0] = place

    return interleaved(variants, counts, rounds, untimed)


def interleaved(variants, counts, rounds, before=None):
    """Every (name, fn) of `variants` at every thread count, in turn, round after
    round (round 0 warms up); name -> threads -> [seconds per round]. `before`
    (name, fn, n) runs untimed before each timed call."""
    samples = {name: {n: [] for n in counts} for name, _ in variants}
    for r in range(rounds + 1):
        for n in counts:
            for name, fn in variants:
                if before is not None:
                    before(name, fn, n)
                t0 = time.perf_counter()
                fn(n)
                t = time.perf_counter() - t0
                if r > 0:
                    samples[name][n].append(t)
    return samples


def paired(a, b):
    return statistics.median(x / y for x, y in zip(a, b))


def cell(s, name, n):
    v = s.get(name, {}).get(n)
    return f"{statistics.median(v) * 1e3:.2f}" if v else "–"


def ratio_cell(s, a, b, n):
    if a not in s or b not in s:
        return "–"
    return f"{paired(s[a][n], s[b][n]):.2f}"


def print_compare(s, counts, kind):
    print(f"**Wing case, {kind}** (ms per call, medians; ratios are medians of each round's "
          "ratio)")
    print()
    header = ["threads", "C unpinned", "C pinned", "Python unpinned", "Python pinned",
              "Python default", "Py unpinned / C unpinned", "Py pinned / C pinned",
              "Py default / C unpinned"]
    if kind == "out reused":
        header += ["floor, regular", "floor, streaming", "Py default / regular floor"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for n in counts:
        row = [str(n)] + [cell(s, f"{who} {p}, {kind}", n) for who, p in (
            ("C host", "unpinned"), ("C host", "pinned"), ("Python", "unpinned"),
            ("Python", "pinned"), ("Python", "default"))]
        row += [ratio_cell(s, f"Python unpinned, {kind}", f"C host unpinned, {kind}", n),
                ratio_cell(s, f"Python pinned, {kind}", f"C host pinned, {kind}", n),
                ratio_cell(s, f"Python default, {kind}", f"C host unpinned, {kind}", n)]
        if kind == "out reused":
            row += [cell(s, "floor, regular stores", n), cell(s, "floor, streaming stores", n),
                    ratio_cell(s, f"Python default, {kind}", "floor, regular stores", n)]
        print("| " + " | ".join(row) + " |")
    print()


def print_goals(s, counts, one_pair_us):
    def worst(a, b, ns):
        ns = [n for n in ns if a in s and b in s]
        return max((paired(s[a][n], s[b][n]), n) for n in ns) if ns else None

    lines = []
    for kind in ("out reused", "fresh outputs"):
        for place in ("unpinned", "pinned"):
            w = worst(f"Python {place}, {kind}", f"C host {place}, {kind}", counts)
            if w:
                lines.append((f"Python {place} within 1.05x of the C host {place}, {kind}, "
                              "1 to all threads", w, 1.05))
        if not any(k.startswith("Python pinned") for k in s):
            w = worst(f"Python default, {kind}", f"C host unpinned, {kind}", counts)
            if w:
                lines.append((f"Python within 1.05x of the C host unpinned (its own placement), "
                              f"{kind}, 1 to all threads", w, 1.05))
        w = worst(f"Python default, {kind}", f"C host unpinned, {kind}",
                  [n for n in counts if n >= 4])
        if w:
            lines.append((f"Python (default placement) at or below the unpinned C host from "
                          f"4 threads, {kind}", w, 1.0))
    w = worst("Python default, out reused", "floor, regular stores", [n for n in counts if n >= 8])
    if w:
        lines.append(("Python (default placement) at most 1.2x the regular-store floor from "
                      "8 threads, out reused", w, 1.2))
    print("| goal | worst ratio (threads) | met |")
    print("|---|---|---|")
    for what, (r, n), limit in lines:
        print(f"| {what} | {r:.2f} ({n}) | {'yes' if r <= limit else 'no'} |")
    print(f"| 1-pair call with out= at or below 15–28 µs | {one_pair_us:.1f} µs | "
          f"{'yes' if one_pair_us <= 28 else 'no'} |")
    print()


# ---- Complex results against split ones.

# The complex properties of a result, as the tables name them.
READ_AS_COMPLEX = "then " + ", ".join(f"r.{n}" for n in _slots.COMPLEX_NAMES)
COMPLEX_KINDS = ("split", "complex=True", f"split, {READ_AS_COMPLEX}")


def compare_complex(counts, rounds):
    """The wing case returning split arrays, complex ones filled by the call,
    and split ones read as complex afterwards, each into fresh outputs and
    into outputs reused; name -> threads -> [seconds per round]."""
    c = case(40, 40, 40, 40, 25, 40)
    split_out = sdpminf.Result.empty(c["src_steady"].shape, c["dd_steady"].shape)
    shapes = output_shapes(c)
    complex_out = tuple(np.zeros(shapes[j.slots[0]], j.dtype) for j in _slots.JOINED)
    want = sdpminf.unsteady_subsonic(**c, K=K, M=M, threads=1)
    got = sdpminf.unsteady_subsonic(**c, K=K, M=M, threads=max(counts), complex=True)
    for a, b in zip(got.arrays(), want.arrays()):
        if not np.array_equal(np.ascontiguousarray(a).view(np.uint64), b.view(np.uint64)):
            sys.exit("the complex call's bits differ from the split call's")

    def plain(n, out=None):
        r = sdpminf.unsteady_subsonic(**c, K=K, M=M, threads=n, out=out)
        return [getattr(r, name) for name in _slots.COMPLEX_NAMES]

    variants = [
        ("split, fresh", lambda n: sdpminf.unsteady_subsonic(**c, K=K, M=M, threads=n)),
        ("complex=True, fresh", lambda n: sdpminf.unsteady_subsonic(**c, K=K, M=M, threads=n,
                                                                    complex=True)),
        (f"split, {READ_AS_COMPLEX}, fresh", plain),
        ("split, out reused", lambda n: sdpminf.unsteady_subsonic(**c, K=K, M=M, threads=n,
                                                                  out=split_out)),
        ("complex, out reused", lambda n: sdpminf.unsteady_subsonic(**c, K=K, M=M, threads=n,
                                                                    out=complex_out)),
        (f"split, {READ_AS_COMPLEX}, out reused", lambda n: plain(n, split_out)),
    ]
    return interleaved(variants, counts, rounds)


def print_complex(s, counts):
    print("**Wing case, complex results** (ms per call, medians; ratios are medians of each "
          "round's ratio against the split call of the same outputs)")
    print()
    print(f"| threads | outputs | split | complex=True | complex / split | {READ_AS_COMPLEX} "
          "| that / split |")
    print("|---|---|---|---|---|---|---|")
    for n in counts:
        for kind, cx in (("fresh", "complex=True, fresh"), ("out reused", "complex, out reused")):
            split, after = f"split, {kind}", f"split, {READ_AS_COMPLEX}, {kind}"
            print(f"| {n} | {kind} | {cell(s, split, n)} | {cell(s, cx, n)} | "
                  f"{ratio_cell(s, cx, split, n)} | {cell(s, after, n)} | "
                  f"{ratio_cell(s, after, split, n)} |")
    print()
    print("| goal | worst ratio (threads) | met |")
    print("|---|---|---|")
    for kind, cx in (("fresh", "complex=True, fresh"), ("out reused", "complex, out reused")):
        r, n = max((paired(s[cx][n], s[f"split, {kind}"][n]), n) for n in counts)
        print(f"| a call returning complex results at most 1.3x the split call, {kind} | "
              f"{r:.2f} ({n}) | {'yes' if r <= 1.3 else 'no'} |")
    print()


# ---- Per-call overhead and scaling.

def overhead(repeats):
    """Prints the overhead table; returns the 1-pair call with out= and
    threads=1, in microseconds."""
    c = case(1, 1, 1, 1, 1, 1)
    out = sdpminf.Result.empty((1, 1, 1, 1), (1, 1, 1, 1))
    fn = sdpminf.load().sdpminf_unsteady_subsonic
    ptrs = [a.ctypes.data for a in c.values()]
    flow = (ctypes.c_double * 2)(K, M)
    outs = [a.ctypes.data for a in out.arrays()]

    def bare():
        fn(*ptrs, ctypes.addressof(flow), 1, 1, 1, 1, 1, 1, *outs)

    t_bare = median_seconds(bare, repeats, 200)
    t_out = median_seconds(lambda: sdpminf.unsteady_subsonic(**c, K=K, M=M, out=out,
                                                             threads=1), repeats, 200)
    t_new = median_seconds(lambda: sdpminf.unsteady_subsonic(**c, K=K, M=M, threads=1),
                           repeats, 200)
    t_all = median_seconds(lambda: sdpminf.unsteady_subsonic(**c, K=K, M=M, out=out),
                           repeats, 200)
    steps = 200
    flows = [(K, M)] * steps

    def sweep():
        for _ in sdpminf.sweep(**c, flows=flows, out=out, threads=1):
            pass

    t_step = median_seconds(sweep, repeats) / steps
    print("| 1-pair call | median time, µs | beyond the bare ctypes call, µs |")
    print("|---|---|---|")
    print(f"| bare ctypes call, pointers ready (the floor) | {t_bare * 1e6:.1f} | 0 |")
    for what, t in (("unsteady_subsonic(..., out=out, threads=1)", t_out),
                    ("unsteady_subsonic(..., out=out), threads left to the default", t_all),
                    ("unsteady_subsonic(..., threads=1), new Result", t_new),
                    ("sweep step with out=", t_step)):
        print(f"| {what} | {t * 1e6:.1f} | {(t - t_bare) * 1e6:.1f} |")
    print()
    return t_out * 1e6


def scaling(threads_list, repeats):
    wing = case(40, 40, 40, 40, 25, 40)
    row = {k: (v.reshape(1, -1) if k in _slots.inputs_of(_slots.RECEIVING) else
               v.reshape((1, 1600) + v.shape[2:]) if v.ndim == 4 else v) for k, v in wing.items()}
    small = case(20, 20, 20, 20, 10, 20)  # 9.6 MB of arrays
    cases = (wing, row, small)
    outs = [sdpminf.Result.empty(c["src_steady"].shape, c["dd_steady"].shape) for c in cases]
    print("| threads | wing 40x40: ms per call | speed-up | one row 1x1600: ms per call | speed-up "
          "| small 20x20: ms per call | speed-up |")
    print("|---|---|---|---|---|---|---|")
    times = {(n, i): [] for n in threads_list for i in range(len(cases))}
    for _ in range(repeats):
        for n in threads_list:
            for i, (c, o) in enumerate(zip(cases, outs)):
                t0 = time.perf_counter()
                sdpminf.unsteady_subsonic(**c, K=K, M=M, out=o, threads=n)
                times[n, i].append(time.perf_counter() - t0)
    base = None
    for n in threads_list:
        t = [statistics.median(times[n, i]) for i in range(len(cases))]
        base = base or t
        print(f"| {n} | " + " | ".join(f"{x * 1e3:.2f} | {b / x:.1f}x" for x, b in zip(t, base))
              + " |")
    print()


def load_average():
    try:
        return " ".join(open("/proc/loadavg").read().split()[:3])
    except OSError:
        return "unknown"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=41,
                    help="rounds of the comparison and repeats of the overhead (default 41)")
    ap.add_argument("--threads", default="1,2,4,8,all",
                    help="thread counts, 'all' for every CPU of the affinity set")
    ap.add_argument("--scaling", action="store_true", help="also the scaling table")
    ap.add_argument("--only", choices=("threads", "complex", "overhead"),
                    help="one part alone: the C host comparison, the complex results or the "
                    "1-pair overhead")
    args = ap.parse_args()
    library = os.environ.get("SDPMINF_LIBRARY")
    if library:
        sdpminf.load(library)
    library = library or sdpminf.load()._name
    host_path = os.environ.get("SDPMINF_BENCH_HOST") or os.path.join(
        HERE, "..", "build", "release", "bench", "bench_host.so")
    cpus = len(os.sched_getaffinity(0))
    counts = sorted({cpus if t == "all" else int(t) for t in args.threads.split(",")})
    load_before = load_average()
    print(f"sdpminf {sdpminf.__version__}, {cpu_name()}, {cpus} CPUs in the affinity set; "
          f"medians of {args.rounds} interleaved rounds; load average {load_before} at the "
          "start\n")
    if args.only in (None, "threads"):
        host = Host(host_path, library)
        try:
            s = compare(host, counts, args.rounds)
        finally:
            host.stop()
        if not python_placements():
            print("(this package chooses no placement per call: its rows are the default)\n")
        else:
            print(f"(the package's default placement: "
                  f"{'pinned' if python_pins_by_default() else 'unpinned'})\n")
        print_compare(s, counts, "out reused")
        print_compare(s, counts, "fresh outputs")
    if args.only in (None, "complex"):
        print_complex(compare_complex(sorted({1, max(counts)}), args.rounds), sorted({1, max(counts)}))
    if args.only in (None, "threads", "overhead"):
        one_pair_us = overhead(args.rounds)
    if args.only in (None, "threads"):
        print_goals(s, counts, one_pair_us)
    if args.scaling:
        scaling(counts, args.rounds)
    print(f"load average {load_average()} at the end")


if __name__ == "__main__":
    main()
