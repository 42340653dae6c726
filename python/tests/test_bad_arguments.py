"""Random bad arguments through every entry point, each case in a child process:
each must end in TypeError or ValueError, never in a crash or a silent run."""

import os
import signal

import numpy as np
import pytest

import sdpminf
from cases import make_case

CASES_PER_ENTRY = 150
NAMES = sdpminf.INPUT_NAMES


def huge(a):
    """A zero-stride view of a with its last dimension beyond a 32-bit int."""
    shape = a.shape[:-1] + (2**31,)
    return np.lib.stride_tricks.as_strided(np.zeros(1), shape=shape, strides=(0,) * a.ndim)


def misaligned(a):
    buf = np.zeros(a.nbytes + 8, dtype=np.uint8)
    return buf[4:4 + a.nbytes].view(np.float64).reshape(a.shape)


# Each makes an array argument wrong: a different type, dtype or shape.
ARRAY_SPOILERS = [
    lambda a, c: a.astype(np.float32),
    lambda a, c: a.astype(np.int64),
    lambda a, c: a.astype(np.complex128),
    lambda a, c: a.astype(">f8"),
    lambda a, c: a.astype(object),
    lambda a, c: a.tolist(),
    lambda a, c: a.ravel(),
    lambda a, c: a[..., :-1],
    lambda a, c: a[None],
    lambda a, c: np.float64(1.0),
    lambda a, c: np.ma.masked_array(a),
    lambda a, c: huge(a),
    lambda a, c: "array",
    lambda a, c: None,
    lambda a, c: np.zeros((0,)),
]

SCALAR_SPOILERS = ["0.5", None, 1j, np.complex64(1), [0.5], np.zeros(2), True, (0.5,), {}]
THREAD_SPOILERS = [True, 0, -3, 1.5, "2", [2], np.float64(2.0)]

# Each makes one array of a Result unusable as an output.
OUT_SPOILERS = [
    lambda a, c, r: a[..., :-1],
    lambda a, c, r: np.zeros((1,) * a.ndim),
    lambda a, c, r: np.empty(a.shape, np.float32),
    lambda a, c, r: np.asfortranarray(np.empty(a.shape)) if a.ndim > 1 and a.shape[-1] > 1 else None,
    lambda a, c, r: (lambda b: (b.flags.__setattr__("writeable", False), b)[1])(a.copy()),
    lambda a, c, r: misaligned(a),
    lambda a, c, r: c["src_steady"] if a.shape == c["src_steady"].shape else c["dd_steady"],
    lambda a, c, r: r.src_re if a.shape == r.src_re.shape and a is not r.src_re else r.dd_re
    if a is not r.dd_re else r.dd_im,
    lambda a, c, r: a.tolist(),
    lambda a, c, r: None,
    lambda a, c, r: np.ma.masked_array(a),
    lambda a, c, r: huge(a),
]


def spoil_inputs(rng, case):
    for _ in range(rng.integers(1, 3)):
        name = NAMES[rng.integers(len(NAMES))]
        spoil = ARRAY_SPOILERS[rng.integers(len(ARRAY_SPOILERS))]
        case[name] = spoil(case[name], case)


def spoil_result(rng, case, out, whole=True):
    k = rng.integers(6)
    name = sdpminf.Result.names[k]
    bad = OUT_SPOILERS[rng.integers(len(OUT_SPOILERS))](getattr(out, name), case, out)
    if whole and bad is None and rng.integers(2):
        return "not a result"
    setattr(out, name, bad)
    return out


def bad_call(rng, entry):
    """A call with at least one bad argument, as a function of no arguments."""
    case = make_case(rng, mc=int(rng.integers(1, 4)), nc=int(rng.integers(2, 5)),
                     mp=int(rng.integers(1, 4)), np_=int(rng.integers(2, 5)),
                     md=int(rng.integers(1, 3)), nd=int(rng.integers(2, 4)))
    K, M = case.pop("K"), case.pop("M")
    out = sdpminf.Result.empty(case["src_steady"].shape, case["dd_steady"].shape)
    kw = {}
    what = rng.integers(4) if entry != "mutated out" else 3
    if what == 0:
        spoil_inputs(rng, case)
    elif what == 1:
        bad = SCALAR_SPOILERS[rng.integers(len(SCALAR_SPOILERS))]
        if rng.integers(2):
            K = bad
        else:
            M = bad
    elif what == 2:
        kw["threads"] = THREAD_SPOILERS[rng.integers(len(THREAD_SPOILERS))]
    else:
        kw["out"] = out
    if entry == "unsteady_subsonic":
        if what == 3:
            kw["out"] = spoil_result(rng, case, out)
        return lambda: sdpminf.unsteady_subsonic(**case, K=K, M=M, **kw)
    flows = [(0.5, 0.3), (K, M), (1.0, 0.2)]
    if entry == "sweep":
        if what == 3:
            kw["out"] = spoil_result(rng, case, out)
        return lambda: sdpminf.sweep(**case, flows=flows, **kw)  # must raise without next()
    flows = [(0.5, 0.3)] * 3

    def mutated():
        steps = sdpminf.sweep(**case, flows=flows, out=out)
        next(steps)
        spoil_result(rng, case, out, whole=False)
        next(steps)  # must raise; the result given to sweep was changed

    return mutated


def in_child(fn):
    """Runs fn in a forked child; its exit code says how it ended."""
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        code = 3
        try:
            fn()
            code = 2
        except (TypeError, ValueError):
            code = 0
        except BaseException:
            code = 3
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("entry", ["unsteady_subsonic", "sweep", "mutated out"])
def test_random_bad_arguments_raise_and_never_crash(entry):
    failures = []
    for seed in range(CASES_PER_ENTRY):
        rng = np.random.default_rng([seed, len(entry)])
        fn = bad_call(rng, entry)
        code = in_child(fn)
        if code != 0:
            how = {2: "ran without an error", 3: "raised neither TypeError nor ValueError"}
            failures.append((seed, how.get(code, f"died of {signal.Signals(-code).name}"
                                       if code < 0 else f"exit {code}")))
    assert not failures, failures
