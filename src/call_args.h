// The internal call interface: everything one call works on, grouped by role,
// and the index arithmetic of its matrices.
//
// The routine (sdpminf_unsteadyso.cpp), the tests and the benchmark build a
// call_args with designated initialisers and hand it to a target
// (dispatch.h); the kernel reads nothing else. A matrix of a panel set has
// one row per receiving point and one column per panel of the set.
#ifndef SDPMINF_CALL_ARGS_H
#define SDPMINF_CALL_ARGS_H

#include <cstdint>

#include "config.h"

namespace sdpminf {

// The receiving points: an mc x nc grid, row-major.
struct receiving_points {
    const double *xc, *yc, *zc;
    int mc, nc;
};

// The source-and-doublet panel set: per panel its coordinates and the x
// component of its normal, per pair the two steady coefficients, and the
// four unsteady matrices written. `panels` is the number of panels (the
// size of the grid, zero when either of its dimensions is zero or less).
struct source_doublet_panels {
    const double *xp, *yp, *zp, *nxp;
    const double *src_steady, *dbl_steady;
    std::int64_t panels;
    double *src_re, *src_im, *dbl_re, *dbl_im;
};

// The doublet-only panel set: per panel its coordinates, per pair the steady
// doublet coefficient, and the two unsteady matrices written.
struct doublet_only_panels {
    const double *xd, *yd, *zd;
    const double *dd_steady;
    std::int64_t panels;
    double *dd_re, *dd_im;
};

// The flow: K, the phase per unit length of the coordinates, and M, the
// Mach number.
struct flow_pair {
    double K, M;
};

struct call_args {
    receiving_points points;
    source_doublet_panels source_doublet;
    doublet_only_panels doublet_only;
    flow_pair flow;
};

} // namespace sdpminf

// Compiled with every target's flags, so in each target's namespace
// (config.h).
namespace sdpminf::inline SDPMINF_TARGET_NS {

// Index arithmetic is 64-bit throughout: within the 2^31 - 1 element limit
// it gives the same elements as 32-bit arithmetic, beyond it nothing wraps.

// Number of points of an m x n grid. Its two loops k < m, l < n visit
// s = k*n + l = 0 .. m*n - 1 in order; a count of zero or less runs no pass,
// even when both are negative and their product is positive.
constexpr std::int64_t grid_count(int m, int n) noexcept
{
    return (m > 0 && n > 0) ? std::int64_t{m} * n : 0;
}

// The call_args of the exported routine's 26 arguments.
// The flow pair is read here, once; each panel set's grid becomes its
// number of panels.
inline call_args routine_args(const double *xc, const double *yc, const double *zc,
                              const double *xp, const double *yp, const double *zp,
                              const double *nxp, const double *xd, const double *yd,
                              const double *zd, const double *src_steady, const double *dbl_steady,
                              const double *dd_steady, const double *flow, int mc, int nc, int mp,
                              int np, int md, int nd, double *src_re, double *src_im,
                              double *dbl_re, double *dbl_im, double *dd_re, double *dd_im) noexcept
{
    return call_args{
        .points = {.xc = xc, .yc = yc, .zc = zc, .mc = mc, .nc = nc},
        .source_doublet = {.xp = xp,
                           .yp = yp,
                           .zp = zp,
                           .nxp = nxp,
                           .src_steady = src_steady,
                           .dbl_steady = dbl_steady,
                           .panels = grid_count(mp, np),
                           .src_re = src_re,
                           .src_im = src_im,
                           .dbl_re = dbl_re,
                           .dbl_im = dbl_im},
        .doublet_only = {.xd = xd,
                         .yd = yd,
                         .zd = zd,
                         .dd_steady = dd_steady,
                         .panels = grid_count(md, nd),
                         .dd_re = dd_re,
                         .dd_im = dd_im},
        .flow = {.K = flow[0], .M = flow[1]},
    };
}

// Receiving point (i, j) of a grid with nc columns.
constexpr std::int64_t receiving_index(int i, int j, int nc) noexcept
{
    return std::int64_t{i} * nc + j;
}

// Element of pair (q, 0) in a matrix with `panels` columns.
constexpr std::int64_t row_start(std::int64_t q, std::int64_t panels) noexcept
{
    return q * panels;
}

} // namespace sdpminf::inline SDPMINF_TARGET_NS

#endif
