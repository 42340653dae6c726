// The formulas pair by pair, as a user would first write them, over the C
// library's cos and sin: the baseline the library is compared with. Compiled
// twice (straightforward_sincos.cpp, straightforward_cos_sin.cpp).
#ifndef SDPMINF_BENCH_STRAIGHTFORWARD_H
#define SDPMINF_BENCH_STRAIGHTFORWARD_H

#include <cmath>
#include <cstdint>

struct plain_call {
    const double *xc, *yc, *zc, *xp, *yp, *zp, *nxp, *xd, *yd, *zd;
    const double *src_steady, *dbl_steady, *dd_steady;
    double K, M;
    std::int64_t nq, na, nb;
    double *src_re, *src_im, *dbl_re, *dbl_im, *dd_re, *dd_im;
};

void straightforward_sincos(const plain_call &p);  // glibc sincos
void straightforward_cos_sin(const plain_call &p); // glibc cos, then sin

template <class SinCos> inline void straightforward_loop(const plain_call &p, SinCos sincos_of)
{
    const double K = p.K, M = p.M;
    const auto pair = [&](double dx, double dy, double dz, double &R, double &c, double &sn) {
        R = std::sqrt((dx * dx + dy * dy) + dz * dz);
        sincos_of((-K) * ((-M) * dx + R), c, sn);
    };
    for (std::int64_t q = 0; q < p.nq; ++q) {
        for (std::int64_t s = 0; s < p.na; ++s) {
            const std::int64_t e = q * p.na + s;
            double R, c, sn;
            pair(p.xc[q] - p.xp[s], p.yc[q] - p.yp[s], p.zc[q] - p.zp[s], R, c, sn);
            p.src_re[e] = p.src_steady[e] * c;
            p.src_im[e] = p.src_steady[e] * sn;
            const double X = c - (sn * K) * R, Y = (c * K) * R + sn, F = p.nxp[s] * (K * M);
            p.dbl_re[e] = p.src_steady[e] * (sn * F) + p.dbl_steady[e] * X;
            p.dbl_im[e] = p.src_steady[e] * ((-c) * F) + p.dbl_steady[e] * Y;
        }
        for (std::int64_t t = 0; t < p.nb; ++t) {
            const std::int64_t f = q * p.nb + t;
            double R, c, sn;
            pair(p.xc[q] - p.xd[t], p.yc[q] - p.yd[t], p.zc[q] - p.zd[t], R, c, sn);
            p.dd_re[f] = p.dd_steady[f] * (c - (sn * K) * R);
            p.dd_im[f] = p.dd_steady[f] * ((c * K) * R + sn);
        }
    }
}

#endif
