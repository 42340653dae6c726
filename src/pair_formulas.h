// The values written for one receiving-point/panel pair, for a double or for
// every lane of a vector of pairs at once.
//
// The grouping of every product and sum below is part of the result: with the
// same sqrt, cos and sin it fixes each output to the last bit. Do not
// reassociate, and build with -ffp-contract=off so no multiply-add is fused.
#ifndef SDPMINF_PAIR_FORMULAS_H
#define SDPMINF_PAIR_FORMULAS_H

#include "simd.h"
#include "sincos.h"

namespace sdpminf::inline SDPMINF_TARGET_NS {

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

// Distance R and phase phi = (-K)*((-M)*dx + R) of a pair.
template <class Ops, class V>
SDPMINF_INLINE void pair_phase(V dx, V dy, V dz, const flow_terms &f, V &r, V &phi)
{
    r = Ops::sqrt((dx * dx + dy * dy) + dz * dz);
    const V t = f.neg_m * dx + r;
    phi = f.neg_k * t;
}

// Distance R, and cos and sin of the phase.
template <class V> struct phase_terms {
    V r, cphi, sphi;
};

// X + iY = (1 + iKR)E, the factor of a steady doublet coefficient.
template <class V>
SDPMINF_INLINE void doublet_factor(const phase_terms<V> &p, const flow_terms &f, V &X, V &Y)
{
    X = p.cphi - (p.sphi * f.k) * p.r;
    Y = (p.cphi * f.k) * p.r + p.sphi;
}

// NaN results are written as the one quiet NaN 0x7ff8000000000000. Which NaN
// an operation passes on depends on operand order, which compilers and
// vector widths choose freely; writing one NaN keeps every output bit the
// same on every target.
template <class V> SDPMINF_INLINE V canonical_nan(V v)
{
    const V nan = from_bits<V>(bits_t<V>{} + 0x7ff8000000000000ULL);
    return (v == v) ? v : nan;
}

// A source-and-doublet pair.
template <class V>
SDPMINF_INLINE void source_doublet_outputs(const phase_terms<V> &p, V nxp, V src_steady,
                                           V dbl_steady, const flow_terms &f, V &src_re, V &src_im,
                                           V &dbl_re, V &dbl_im)
{
    V X, Y;
    doublet_factor(p, f, X, Y);
    const V F = nxp * f.km;
    src_re = canonical_nan(src_steady * p.cphi);
    src_im = canonical_nan(src_steady * p.sphi);
    dbl_re = canonical_nan(src_steady * (p.sphi * F) + dbl_steady * X);
    dbl_im = canonical_nan(src_steady * ((-p.cphi) * F) + dbl_steady * Y);
}

// A doublet-only pair.
template <class V>
SDPMINF_INLINE void doublet_only_outputs(const phase_terms<V> &p, V dd_steady, const flow_terms &f,
                                         V &dd_re, V &dd_im)
{
    V X, Y;
    doublet_factor(p, f, X, Y);
    dd_re = canonical_nan(dd_steady * X);
    dd_im = canonical_nan(dd_steady * Y);
}

} // namespace sdpminf::inline SDPMINF_TARGET_NS

#endif
