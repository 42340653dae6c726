// The values written for one receiving-point/panel pair.
//
// The grouping of every product and sum below is part of the result: with the
// same sqrt, cos and sin it fixes each output to the last bit. Do not
// reassociate, and build with -ffp-contract=off so no multiply-add is fused.
#ifndef SDPMINF_PAIR_FORMULAS_H
#define SDPMINF_PAIR_FORMULAS_H

#include <cmath>

#include "phase_sincos.h"

namespace sdpminf {

// Per-call constants of the flow pair. Negation is exact and K*M is one
// rounding, so forming them once gives the same bits as forming them per pair.
struct flow_terms {
    double k;     // K
    double neg_k; // -K
    double neg_m; // -M
    double km;    // K*M
};

inline flow_terms make_flow_terms(double K, double M) noexcept
{
    return flow_terms{K, -K, -M, K * M};
}

// Distance, and cos and sin of the phase phi = (-K)*((-M)*dx + R).
struct phase_terms {
    double r;
    double cphi;
    double sphi;
};

inline phase_terms pair_phase(double dx, double dy, double dz, const flow_terms &f) noexcept
{
    phase_terms p;
    p.r = std::sqrt((dx * dx + dy * dy) + dz * dz);
    const double t = f.neg_m * dx + p.r;
    const double phi = f.neg_k * t;
    phase_sincos(phi, p.cphi, p.sphi);
    return p;
}

// X + iY = (1 + iKR)E, the factor of a steady doublet coefficient.
struct doublet_factor {
    double x;
    double y;
};

inline doublet_factor pair_doublet_factor(const phase_terms &p, const flow_terms &f) noexcept
{
    return doublet_factor{p.cphi - (p.sphi * f.k) * p.r, (p.cphi * f.k) * p.r + p.sphi};
}

// One source-and-doublet pair: src_re, src_im, dbl_re, dbl_im, in that order.
struct source_doublet_out {
    double src_re;
    double src_im;
    double dbl_re;
    double dbl_im;
};

inline source_doublet_out source_doublet_pair(double dx, double dy, double dz, double nxp,
                                              double src_steady, double dbl_steady,
                                              const flow_terms &f) noexcept
{
    const phase_terms p = pair_phase(dx, dy, dz, f);
    const doublet_factor d = pair_doublet_factor(p, f);
    const double F = nxp * f.km;
    source_doublet_out o;
    o.src_re = src_steady * p.cphi;
    o.src_im = src_steady * p.sphi;
    o.dbl_re = src_steady * (p.sphi * F) + dbl_steady * d.x;
    o.dbl_im = src_steady * ((-p.cphi) * F) + dbl_steady * d.y;
    return o;
}

// One doublet-only pair: dd_re, dd_im.
struct doublet_out {
    double dd_re;
    double dd_im;
};

inline doublet_out doublet_only_pair(double dx, double dy, double dz, double dd_steady,
                                     const flow_terms &f) noexcept
{
    const phase_terms p = pair_phase(dx, dy, dz, f);
    const doublet_factor d = pair_doublet_factor(p, f);
    return doublet_out{dd_steady * d.x, dd_steady * d.y};
}

} // namespace sdpminf

#endif
