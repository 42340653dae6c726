/* The exported routine's 26 arguments by slot, in C and C++: its 13 input
 * arrays, the flow pair, its six counts and its six output arrays, each
 * array named by its position. The library gathers its arguments into
 * these slots before anything else (call_args.h), and every host or harness
 * that keeps its arrays by position (the digest cases, the tests, the
 * benchmark and its pthreads host) fills them and calls through
 * sdpminf_call, so that the parameter order is written down once here. */
#ifndef SDPMINF_ROUTINE_SLOTS_H
#define SDPMINF_ROUTINE_SLOTS_H

#include "sdpminf_unsteadyso.h"

enum sdpminf_input_slot {
    SDPMINF_XC,
    SDPMINF_YC,
    SDPMINF_ZC,
    SDPMINF_XP,
    SDPMINF_YP,
    SDPMINF_ZP,
    SDPMINF_NXP,
    SDPMINF_XD,
    SDPMINF_YD,
    SDPMINF_ZD,
    SDPMINF_SRC_STEADY,
    SDPMINF_DBL_STEADY,
    SDPMINF_DD_STEADY,
    SDPMINF_INPUTS
};

enum sdpminf_count_slot { SDPMINF_MC, SDPMINF_NC, SDPMINF_MP, SDPMINF_NP, SDPMINF_MD, SDPMINF_ND };

enum sdpminf_output_slot {
    SDPMINF_SRC_RE,
    SDPMINF_SRC_IM,
    SDPMINF_DBL_RE,
    SDPMINF_DBL_IM,
    SDPMINF_DD_RE,
    SDPMINF_DD_IM,
    SDPMINF_OUTPUTS
};

struct sdpminf_slots {
    const double *in[SDPMINF_INPUTS];
    const double *flow; /* K, M */
    int count[6];       /* mc, nc, mp, np, md, nd */
    double *out[SDPMINF_OUTPUTS];
};

#ifdef __cplusplus
#define SDPMINF_SLOTS_FN static constexpr inline
#else
#define SDPMINF_SLOTS_FN static inline
#endif

/* Number of points of an m x n grid. Its two loops k < m, l < n visit
 * s = k*n + l = 0 .. m*n - 1 in order; a count of zero or less runs no pass,
 * even when both are negative and their product is positive. */
SDPMINF_SLOTS_FN long long sdpminf_grid_count(int m, int n)
{
    return (m > 0 && n > 0) ? (long long)m * n : 0;
}

/* The elements of input slot k for nq receiving points, na source-and-doublet
 * and nb doublet-only panels: one per receiving point (xc, yc, zc), one per
 * panel of its set (xp .. nxp, xd .. zd) or one per pair (the steady
 * matrices, one row per receiving point); and of output slot k, one per
 * pair. */
SDPMINF_SLOTS_FN long long sdpminf_input_size(int k, long long nq, long long na, long long nb)
{
    return k < SDPMINF_XP           ? nq
           : k < SDPMINF_XD         ? na
           : k < SDPMINF_SRC_STEADY ? nb
                                    : nq * (k == SDPMINF_DD_STEADY ? nb : na);
}
SDPMINF_SLOTS_FN long long sdpminf_output_size(int k, long long nq, long long na, long long nb)
{
    return nq * (k < SDPMINF_DD_RE ? na : nb);
}

/* The arguments of s for its receiving points [q0, q1) alone, as a
 * (q1 - q0) x 1 grid, with the rows of every matrix that go with them. */
SDPMINF_SLOTS_FN struct sdpminf_slots sdpminf_rows(struct sdpminf_slots s, long long q0,
                                                   long long q1)
{
    const long long na = sdpminf_grid_count(s.count[SDPMINF_MP], s.count[SDPMINF_NP]);
    const long long nb = sdpminf_grid_count(s.count[SDPMINF_MD], s.count[SDPMINF_ND]);
    int k;
    for (k = 0; k < SDPMINF_INPUTS; ++k)
        if (k < SDPMINF_XP || k >= SDPMINF_SRC_STEADY)
            s.in[k] += sdpminf_input_size(k, q0, na, nb);
    for (k = 0; k < SDPMINF_OUTPUTS; ++k)
        s.out[k] += sdpminf_output_size(k, q0, na, nb);
    s.count[SDPMINF_MC] = (int)(q1 - q0);
    s.count[SDPMINF_NC] = 1;
    return s;
}

/* The call of the routine fn with the arguments in s. */
static inline void sdpminf_call(sdpminf_unsteady_subsonic_fn fn, const struct sdpminf_slots *s)
{
    fn(s->in[SDPMINF_XC], s->in[SDPMINF_YC], s->in[SDPMINF_ZC], s->in[SDPMINF_XP],
       s->in[SDPMINF_YP], s->in[SDPMINF_ZP], s->in[SDPMINF_NXP], s->in[SDPMINF_XD],
       s->in[SDPMINF_YD], s->in[SDPMINF_ZD], s->in[SDPMINF_SRC_STEADY], s->in[SDPMINF_DBL_STEADY],
       s->in[SDPMINF_DD_STEADY], s->flow, s->count[SDPMINF_MC], s->count[SDPMINF_NC],
       s->count[SDPMINF_MP], s->count[SDPMINF_NP], s->count[SDPMINF_MD], s->count[SDPMINF_ND],
       s->out[SDPMINF_SRC_RE], s->out[SDPMINF_SRC_IM], s->out[SDPMINF_DBL_RE],
       s->out[SDPMINF_DBL_IM], s->out[SDPMINF_DD_RE], s->out[SDPMINF_DD_IM]);
}

#undef SDPMINF_SLOTS_FN

#endif
