#!/usr/bin/python3
"""Minimax coefficients of the sin and cos polynomials of src/sincos.h.

sin r = r + r z P(z) and cos r = 1 - z/2 + z^2 Q(z), z = r^2, |r| <= pi/4
(with a small margin). P and Q are fitted by the Remez exchange algorithm in
decimal arithmetic at 80 digits, minimising the error each contributes
relative to the result (weights z and z^2), then rounded to doubles; the
error of the rounded polynomials goes to standard error. Prints the
header's definitions of the coefficients; with --check src/sincos.h, checks
the header against them (see header_blocks.py).
"""
import math
import sys
from decimal import Decimal as D, getcontext

from header_blocks import double_definition, main

getcontext().prec = 80

PI = D("3.14159265358979323846264338327950288419716939937510582097494459230781640628620899")
ZMAX = (PI / 4 * D("1.0001")) ** 2


def series(z, first_k, denom_offset):
    """sum_{k >= first_k} (-1)^k z^(k - first_k) / (2k + denom_offset)!"""
    total, k = D(0), first_k
    fact = D(1)
    for i in range(1, 2 * k + denom_offset + 1):
        fact *= i
    term_z = D(1)
    while True:
        t = (-1) ** k * term_z / fact
        total += t
        if abs(t) < D(10) ** -70:
            return total
        k += 1
        fact *= (2 * k + denom_offset - 1) * (2 * k + denom_offset)
        term_z *= z


def P(z):  # (sin r / r - 1) / z
    return series(z, 1, 1)


def Q(z):  # (cos r - 1 + z/2) / z^2
    return series(z, 2, 0)


def solve(a, b):
    n = len(b)
    m = [row[:] + [b[i]] for i, row in enumerate(a)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(m[r][c]))
        m[c], m[p] = m[p], m[c]
        for r in range(n):
            if r != c:
                f = m[r][c] / m[c][c]
                m[r] = [x - f * y for x, y in zip(m[r], m[c])]
    return [m[i][n] / m[i][i] for i in range(n)]


def horner(c, z):
    acc = D(0)
    for x in reversed(c):
        acc = acc * z + x
    return acc


def remez(g, w, n, iters=30):
    """Degree n-1 polynomial minimising max |w(z) (g(z) - p(z))| on [0, ZMAX]."""
    pts = [ZMAX * (1 - D(math.cos(math.pi * (i + 0.5) / (n + 1)))) / 2 for i in range(n + 1)]
    grid = [ZMAX * i / 4000 for i in range(1, 4001)]
    for _ in range(iters):
        a = [[z ** j if j else D(1) for j in range(n)] + [(-1) ** i / w(z)] for i, z in enumerate(pts)]
        sol = solve(a, [g(z) for z in pts])
        c = sol[:n]
        err = [w(z) * (g(z) - horner(c, z)) for z in grid]
        # New reference: the extremum of each sign-alternating run.
        ext, run = [], [0]
        for i in range(1, len(grid)):
            if (err[i] >= 0) == (err[run[-1]] >= 0):
                run.append(i)
            else:
                ext.append(max(run, key=lambda j: abs(err[j])))
                run = [i]
        ext.append(max(run, key=lambda j: abs(err[j])))
        while len(ext) > n + 1:  # drop the smallest end
            ext.pop(0 if abs(err[ext[0]]) < abs(err[ext[-1]]) else -1)
        if len(ext) == n + 1:
            pts = [grid[j] for j in ext]
    return c


def max_err(c, g, w):
    return max(abs(w(z) * (g(z) - horner(c, z))) for z in (ZMAX * i / 20000 for i in range(20001)))


def hex13(x):
    """x as a hex literal with all 13 fraction digits, as the header writes them."""
    return float(x).hex()


def blocks():
    """One block: S1..S6, then C1..C6."""
    block = []
    for name, g, w, n in (("S", P, lambda z: z, 6), ("C", Q, lambda z: z * z, 6)):
        c = remez(g, w, n)
        cd = [D(float(x)) for x in c]  # rounded to doubles
        e = max_err(cd, g, w)
        print(f"{name}: {n} coefficients, max weighted error 2^{math.log2(float(e)):.1f}",
              file=sys.stderr)
        block += [(f"{name}{i}", double_definition(f"{name}{i}", hex13(x)))
                  for i, x in enumerate(cd, 1)]
    return [block]


if __name__ == "__main__":
    sys.exit(main(blocks))
