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

// The flow: K, the phase per unit length of the coordinates, and M, the
// Mach number.
struct flow_pair {
    double K, M;
};

// The receiving points and the flow by name, and every array of the two panel
// sets where the routine's arguments put it, by slot (routine_slots.h):
// panel_sets.h says which slots make each set. `panels` is the number of
// panels of each set, by sdpminf_slot_set (the size of its grid, zero when
// either of its dimensions is zero or less; the entry for the receiving
// points is their number).
struct call_args {
    receiving_points points;
    flow_pair flow;
    sdpminf_slots slots;
    std::int64_t panels[SDPMINF_SETS];
};

// Two counts per point grid, in the order of the grids (sdpminf_points_of).
constexpr bool counts_by_set()
{
    for (int k = 0; k < SDPMINF_COUNTS; ++k)
        if (sdpminf_count_set(k) != k / 2)
            return false;
    return SDPMINF_COUNTS == 2 * SDPMINF_SETS;
}
static_assert(counts_by_set(), "each point grid has its rows and its columns, in grid order");

} // namespace sdpminf

// Compiled with every target's flags, so in each target's namespace
// (config.h).
namespace sdpminf::inline SDPMINF_TARGET_NS {

// Index arithmetic is 64-bit throughout: within the 2^31 - 1 element limit
// it gives the same elements as 32-bit arithmetic, beyond it nothing wraps.

// Number of points of an m x n grid (routine_slots.h).
constexpr std::int64_t grid_count(int m, int n) noexcept { return sdpminf_grid_count(m, n); }

// The call_args of the exported routine's arguments by slot
// (routine_slots.h). The flow pair is read here, once; each grid becomes its
// number of points.
inline call_args routine_args(const sdpminf_slots &s) noexcept
{
    // Every member is assigned, none value-initialised first: clearing the
    // whole struct (it grows with the slots) is a memset call on some targets
    // (AArch64 past 256 bytes), and the library calls no library function.
    call_args a;
    a.points = {.xc = s.in[SDPMINF_XC],
                .yc = s.in[SDPMINF_YC],
                .zc = s.in[SDPMINF_ZC],
                .mc = s.count[SDPMINF_MC],
                .nc = s.count[SDPMINF_NC]};
    a.flow = {.K = s.flow[0], .M = s.flow[1]};
    a.slots = s;
    for (int set = 0; set < SDPMINF_SETS; ++set)
        a.panels[set] = sdpminf_points_of(&s, static_cast<sdpminf_slot_set>(set));
    return a;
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
