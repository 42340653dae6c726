#!/usr/bin/python3
"""Unsteady influence of a sample wing and wake, drawn to a PNG.

A cambered rectangular wing at 4 degrees incidence with a flat wake behind it;
steady coefficients from the point-source and point-doublet kernels. The
figure shows:

- the magnitude and phase of the unsteady source influence of every wing
  panel on one receiving point (a trailing-edge point at mid-span), drawn over
  the planform;
- how the doublet influence of one pair varies over a sweep of the reduced
  frequency K, at two Mach numbers.

usage: examples/wing_response.py [--out wing_response.png] [--chord 12] [--span 30] [--wake 10]
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import sdpminf  # noqa: E402


def sample(chord_panels, span_panels, wake_panels, chord=1.0, span=4.0, camber=0.04,
           alpha=np.radians(4.0), wake_len=2.0):
    """Panel centres, normals and steady coefficients of the wing and wake."""
    dc, ds = chord / chord_panels, span / span_panels
    xi = (np.arange(chord_panels) + 0.5) * dc
    y = -0.5 * span + (np.arange(span_panels) + 0.5) * ds
    zc = 4 * camber * xi / chord * (1 - xi / chord)
    slope = 4 * camber / chord * (1 - 2 * xi / chord)
    nlen = np.sqrt(1 + slope**2)
    nx0, nz0 = -slope / nlen, 1 / nlen
    ca, sa = np.cos(alpha), np.sin(alpha)
    X, Y = np.meshgrid(xi * ca + zc * sa, y, indexing="ij")
    Z = np.repeat((-xi * sa + zc * ca)[:, None], span_panels, axis=1)
    NX = np.repeat((nx0 * ca + nz0 * sa)[:, None], span_panels, axis=1)
    NZ = np.repeat((-nx0 * sa + nz0 * ca)[:, None], span_panels, axis=1)
    dw = wake_len / wake_panels
    XD, YD = np.meshgrid(chord * ca + (np.arange(wake_panels) + 0.5) * dw, y, indexing="ij")
    ZD = np.full_like(XD, -chord * sa)

    # Point kernels of unit strength: source -A/(4 pi R), doublet
    # -A/(4 pi) d(1/R)/dn; a panel on itself takes the flat-panel values.
    area, wake_area = dc * ds, dw * ds
    dx = X[:, :, None, None] - X[None, None]
    dy = Y[:, :, None, None] - Y[None, None]
    dz = Z[:, :, None, None] - Z[None, None]
    r = np.sqrt(dx**2 + dy**2 + dz**2)
    self_pair = r == 0
    r = np.where(self_pair, 1.0, r)
    src = -area / (4 * np.pi * r)
    dbl = -area / (4 * np.pi) * (dx * NX[None, None] + dz * NZ[None, None]) / r**3
    src[self_pair] = -2 * (dc * np.arcsinh(ds / dc) + ds * np.arcsinh(dc / ds)) / (4 * np.pi)
    dbl[self_pair] = -0.5
    ddx = X[:, :, None, None] - XD[None, None]
    ddy = Y[:, :, None, None] - YD[None, None]
    ddz = Z[:, :, None, None] - ZD[None, None]
    rd = np.sqrt(ddx**2 + ddy**2 + ddz**2)
    dd = -wake_area / (4 * np.pi) * ddz / rd**3
    geometry = dict(xc=X, yc=Y, zc=Z, xp=X, yp=Y, zp=Z, nxp=NX, xd=XD, yd=YD, zd=ZD,
                    src_steady=src, dbl_steady=dbl, dd_steady=dd)
    edges = (np.linspace(0, chord * ca, chord_panels + 1), np.linspace(-span / 2, span / 2,
                                                                        span_panels + 1))
    return geometry, edges


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", default="wing_response.png", help="PNG to write")
    ap.add_argument("--chord", type=int, default=12, help="chordwise wing panels")
    ap.add_argument("--span", type=int, default=30, help="spanwise panels")
    ap.add_argument("--wake", type=int, default=10, help="chordwise wake panels")
    args = ap.parse_args(argv)
    for name in ("chord", "span", "wake"):
        if getattr(args, name) < 1:
            ap.error(f"--{name} must be at least 1")

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    geometry, (xe, ye) = sample(args.chord, args.span, args.wake)
    K, M = 3.0, 0.5
    r = sdpminf.unsteady_subsonic(**geometry, K=K, M=M)
    i, j = args.chord - 1, args.span // 2  # trailing-edge point at mid-span
    src = r.src[i, j]

    ks = np.linspace(0.0, 6.0, 121)
    machs = (0.3, 0.8)
    pair = (i, j, 0, args.span // 2)  # that point against the leading-edge panel
    sweep = {m: np.array([res.dbl[pair] for res in sdpminf.sweep(
        **geometry, flows=[(k, m) for k in ks])]) for m in machs}

    from matplotlib.colors import LogNorm
    fig = plt.figure(figsize=(12, 7.5), constrained_layout=True)
    grid = fig.add_gridspec(2, 2, height_ratios=(0.75, 1.25))
    axes = [fig.add_subplot(grid[0, 0]), fig.add_subplot(grid[0, 1]), fig.add_subplot(grid[1, :])]
    for ax, values, title, cmap, norm in (
            (axes[0], np.abs(src), "|source influence| (log scale)", "viridis", LogNorm()),
            (axes[1], np.degrees(np.angle(src)), "phase of source influence (deg)", "twilight",
             None)):
        mesh = ax.pcolormesh(ye, xe, values, cmap=cmap, shading="flat", norm=norm)
        ax.plot(geometry["yc"][i, j], geometry["xc"][i, j], "r*", markersize=12)
        ax.set_xlabel("y (span)")
        ax.set_ylabel("x (chord, downstream)")
        ax.invert_yaxis()
        ax.set_aspect("equal")
        ax.set_title(f"{title}\non the starred point, K = {K}, M = {M}")
        fig.colorbar(mesh, ax=ax, orientation="horizontal", shrink=0.9)
    ax = axes[2]
    for m in machs:
        ax.plot(ks, np.abs(sweep[m]), label=f"|doublet|, M = {m}")
    ax.set_xlabel("reduced frequency K")
    ax.set_ylabel("magnitude")
    ax2 = ax.twinx()
    for m in machs:
        ax2.plot(ks, np.degrees(np.unwrap(np.angle(sweep[m]))), "--", label=f"phase, M = {m}")
    ax2.set_ylabel("phase (deg, dashed)")
    ax.set_title("doublet influence of the mid-span leading-edge panel on the starred point, over K")
    lines = ax.get_legend_handles_labels()
    lines2 = ax2.get_legend_handles_labels()
    ax.legend(lines[0] + lines2[0], lines[1] + lines2[1], fontsize=9, loc="upper center")
    fig.savefig(args.out, dpi=110)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
