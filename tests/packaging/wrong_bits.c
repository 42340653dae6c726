/* A library with the routine's name and signature that gives other bits
 * (zeros): the self-test must say DIFFERS and exit with status 1. */
#include "routine_slots.h"

static void zero(double *v, long long n)
{
    long long i;
    for (i = 0; i < n; ++i)
        v[i] = 0.0;
}

void sdpminf_unsteady_subsonic(const double *xc, const double *yc, const double *zc,
                               const double *xp, const double *yp, const double *zp,
                               const double *nxp, const double *xd, const double *yd,
                               const double *zd, const double *src_steady, const double *dbl_steady,
                               const double *dd_steady, const double *flow, int mc, int nc, int mp,
                               int np, int md, int nd, double *src_re, double *src_im,
                               double *dbl_re, double *dbl_im, double *dd_re, double *dd_im)
{
    const long long nq = sdpminf_grid_count(mc, nc), na = sdpminf_grid_count(mp, np) * nq,
                    nb = sdpminf_grid_count(md, nd) * nq;
    (void)xc, (void)yc, (void)zc, (void)xp, (void)yp, (void)zp, (void)nxp;
    (void)xd, (void)yd, (void)zd, (void)src_steady, (void)dbl_steady, (void)dd_steady, (void)flow;
    zero(src_re, na), zero(src_im, na), zero(dbl_re, na), zero(dbl_im, na);
    zero(dd_re, nb), zero(dd_im, nb);
}
