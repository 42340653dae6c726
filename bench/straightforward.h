// The formulas pair by pair, as a user would first write them, over the C
// library's cos and sin: the baseline the library is compared with. Compiled
// twice (straightforward_sincos.cpp, straightforward_cos_sin.cpp).
#ifndef SDPMINF_BENCH_STRAIGHTFORWARD_H
#define SDPMINF_BENCH_STRAIGHTFORWARD_H

#include <cmath>
#include <cstdint>

#include "call_args.h"

void straightforward_sincos(const sdpminf::call_args &a);  // glibc sincos
void straightforward_cos_sin(const sdpminf::call_args &a); // glibc cos, then sin

template <class SinCos>
inline void straightforward_loop(const sdpminf::call_args &a, SinCos sincos_of)
{
    const auto &q = a.points;
    const auto &sd = a.source_doublet;
    const auto &d = a.doublet_only;
    const double K = a.flow.K, M = a.flow.M;
    const std::int64_t nq = sdpminf::grid_count(q.mc, q.nc), na = sd.panels, nb = d.panels;
    const auto pair = [&](double dx, double dy, double dz, double &R, double &c, double &sn) {
        R = std::sqrt((dx * dx + dy * dy) + dz * dz);
        sincos_of((-K) * ((-M) * dx + R), c, sn);
    };
    for (std::int64_t r = 0; r < nq; ++r) {
        for (std::int64_t s = 0; s < na; ++s) {
            const std::int64_t e = r * na + s;
            double R, c, sn;
            pair(q.xc[r] - sd.xp[s], q.yc[r] - sd.yp[s], q.zc[r] - sd.zp[s], R, c, sn);
            sd.src_re[e] = sd.src_steady[e] * c;
            sd.src_im[e] = sd.src_steady[e] * sn;
            const double X = c - (sn * K) * R, Y = (c * K) * R + sn, F = sd.nxp[s] * (K * M);
            sd.dbl_re[e] = sd.src_steady[e] * (sn * F) + sd.dbl_steady[e] * X;
            sd.dbl_im[e] = sd.src_steady[e] * ((-c) * F) + sd.dbl_steady[e] * Y;
        }
        for (std::int64_t t = 0; t < nb; ++t) {
            const std::int64_t f = r * nb + t;
            double R, c, sn;
            pair(q.xc[r] - d.xd[t], q.yc[r] - d.yd[t], q.zc[r] - d.zd[t], R, c, sn);
            d.dd_re[f] = d.dd_steady[f] * (c - (sn * K) * R);
            d.dd_im[f] = d.dd_steady[f] * ((c * K) * R + sn);
        }
    }
}

#endif
