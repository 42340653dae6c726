"""A random valid case of every input, and the bit comparison the tests share."""

import numpy as np

import sdpminf


def make_case(rng, mc=3, nc=5, mp=4, np_=7, md=2, nd=9, K=1.7, M=0.45):
    g = lambda m, n: rng.uniform(-3, 3, (m, n))  # noqa: E731
    return dict(
        xc=g(mc, nc), yc=g(mc, nc), zc=g(mc, nc),
        xp=g(mp, np_), yp=g(mp, np_), zp=g(mp, np_), nxp=rng.uniform(-1, 1, (mp, np_)),
        xd=g(md, nd), yd=g(md, nd), zd=g(md, nd),
        src_steady=rng.uniform(-2, 2, (mc, nc, mp, np_)),
        dbl_steady=rng.uniform(-2, 2, (mc, nc, mp, np_)),
        dd_steady=rng.uniform(-2, 2, (mc, nc, md, nd)),
        K=K, M=M)


def call(case, **kw):
    return sdpminf.unsteady_subsonic(**case, **kw)


def same_bits(a, b):
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))
