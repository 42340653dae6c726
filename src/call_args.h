// The internal call interface: everything one call works on, grouped by role,
// and the index arithmetic of its matrices.
//
// The routine (sdpminf_unsteadyso.cpp), the tests and the benchmark build a
// call_args from the routine's arguments by slot (routine_slots.h) with
// routine_args and hand it to a target (dispatch.h); the kernel reads
// nothing else. A matrix of a panel set has
// one row per receiving point and one column per panel of the set.
#ifndef SDPMINF_CALL_ARGS_H
#define SDPMINF_CALL_ARGS_H

#include <cstdint>

#include "config.h"
#include "routine_slots.h"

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

// Number of points of an m x n grid (routine_slots.h).
constexpr std::int64_t grid_count(int m, int n) noexcept { return sdpminf_grid_count(m, n); }

// The call_args of the exported routine's arguments by slot
// (routine_slots.h). The flow pair is read here, once; each panel set's grid
// becomes its number of panels.
inline call_args routine_args(const sdpminf_slots &s) noexcept
{
    return call_args{
        .points = {.xc = s.in[SDPMINF_XC],
                   .yc = s.in[SDPMINF_YC],
                   .zc = s.in[SDPMINF_ZC],
                   .mc = s.count[SDPMINF_MC],
                   .nc = s.count[SDPMINF_NC]},
        .source_doublet = {.xp = s.in[SDPMINF_XP],
                           .yp = s.in[SDPMINF_YP],
                           .zp = s.in[SDPMINF_ZP],
                           .nxp = s.in[SDPMINF_NXP],
                           .src_steady = s.in[SDPMINF_SRC_STEADY],
                           .dbl_steady = s.in[SDPMINF_DBL_STEADY],
                           .panels = grid_count(s.count[SDPMINF_MP], s.count[SDPMINF_NP]),
                           .src_re = s.out[SDPMINF_SRC_RE],
                           .src_im = s.out[SDPMINF_SRC_IM],
                           .dbl_re = s.out[SDPMINF_DBL_RE],
                           .dbl_im = s.out[SDPMINF_DBL_IM]},
        .doublet_only = {.xd = s.in[SDPMINF_XD],
                         .yd = s.in[SDPMINF_YD],
                         .zd = s.in[SDPMINF_ZD],
                         .dd_steady = s.in[SDPMINF_DD_STEADY],
                         .panels = grid_count(s.count[SDPMINF_MD], s.count[SDPMINF_ND]),
                         .dd_re = s.out[SDPMINF_DD_RE],
                         .dd_im = s.out[SDPMINF_DD_IM]},
        .flow = {.K = s.flow[0], .M = s.flow[1]},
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
