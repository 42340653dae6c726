// sdpminf_unsteady_subsonic: the library's one routine.
//
// Walks the receiving points in row-major order; for each one it fills the
// row of every source-and-doublet panel (block A), then the row of every
// doublet-only panel (block B). Each output element depends only on its own
// pair and is written exactly once; no input is written and no output is read.

#include "sdpminf_unsteadyso.h"

#include <cstdint>

#include "pair_formulas.h"

namespace sdpminf {
namespace {

// Number of points of an m x n grid. The grid's two loops run k < m, l < n
// with s = k*n + l, i.e. s = 0 .. m*n - 1 in order; a count of zero or less
// runs no pass, even when both are negative and their product is positive.
inline std::int64_t grid_count(int m, int n) noexcept
{
    return (m > 0 && n > 0) ? std::int64_t{m} * n : 0;
}

// Block A for receiving point (xq, yq, zq): panels s = 0 .. count-1.
// The steady and output pointers point at the receiving point's row.
void source_doublet_row(double xq, double yq, double zq, const double *xp, const double *yp,
                        const double *zp, const double *nxp, const double *src_steady,
                        const double *dbl_steady, std::int64_t count, const flow_terms &f,
                        double *src_re, double *src_im, double *dbl_re,
                        double *dbl_im) noexcept
{
    for (std::int64_t s = 0; s < count; ++s) {
        const source_doublet_out o = source_doublet_pair(
            xq - xp[s], yq - yp[s], zq - zp[s], nxp[s], src_steady[s], dbl_steady[s], f);
        src_re[s] = o.src_re;
        src_im[s] = o.src_im;
        dbl_re[s] = o.dbl_re;
        dbl_im[s] = o.dbl_im;
    }
}

// Block B for receiving point (xq, yq, zq): panels t = 0 .. count-1.
void doublet_only_row(double xq, double yq, double zq, const double *xd, const double *yd,
                      const double *zd, const double *dd_steady, std::int64_t count,
                      const flow_terms &f, double *dd_re, double *dd_im) noexcept
{
    for (std::int64_t t = 0; t < count; ++t) {
        const doublet_out o =
            doublet_only_pair(xq - xd[t], yq - yd[t], zq - zd[t], dd_steady[t], f);
        dd_re[t] = o.dd_re;
        dd_im[t] = o.dd_im;
    }
}

} // namespace
} // namespace sdpminf

extern "C" SDPMINF_API void sdpminf_unsteady_subsonic(
    const double *xc, const double *yc, const double *zc, const double *xp, const double *yp,
    const double *zp, const double *nxp, const double *xd, const double *yd, const double *zd,
    const double *src_steady, const double *dbl_steady, const double *dd_steady,
    const double *flow, int mc, int nc, int mp, int np, int md, int nd, double *src_re,
    double *src_im, double *dbl_re, double *dbl_im, double *dd_re, double *dd_im)
{
    using namespace sdpminf;

    // The flow pair is read once, before any loop, whatever the counts.
    const double K = flow[0];
    const double M = flow[1];
    const flow_terms f = make_flow_terms(K, M);

    // Index arithmetic is 64-bit throughout: within the 2^31 - 1 element
    // limit it gives the same elements as 32-bit, beyond it nothing wraps.
    const std::int64_t na = grid_count(mp, np);
    const std::int64_t nb = grid_count(md, nd);

    for (int i = 0; i < mc; ++i) {
        for (int j = 0; j < nc; ++j) {
            const std::int64_t q = std::int64_t{i} * nc + j;
            const std::int64_t e = q * na; // pair (q, 0) of block A
            const std::int64_t g = q * nb; // pair (q, 0) of block B
            source_doublet_row(xc[q], yc[q], zc[q], xp, yp, zp, nxp, src_steady + e,
                               dbl_steady + e, na, f, src_re + e, src_im + e, dbl_re + e,
                               dbl_im + e);
            doublet_only_row(xc[q], yc[q], zc[q], xd, yd, zd, dd_steady + g, nb, f,
                             dd_re + g, dd_im + g);
        }
    }
}
