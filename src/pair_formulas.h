// The values written for one receiving-point/panel pair, for a double or for
// every lane of a vector of pairs at once.
//
// The grouping of every product and sum below is part of the result: with the
// same sqrt, cos and sin it fixes each output to the last bit. Do not
// reassociate, and build with -ffp-contract=off so no multiply-add is fused.
#ifndef SDPMINF_PAIR_FORMULAS_H
#define SDPMINF_PAIR_FORMULAS_H

#include "routine_slots.h"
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

// The outputs of one pair of panel set `set`, or of every lane of a vector
// of pairs: the one place that says what each set writes. in(k) is the
// pair's value of input slot k (routine_slots.h) of the set, its panel's
// value or its element of a steady matrix; out(k, v) writes v as the pair's
// element of output slot k, once for every output of the set.
template <sdpminf_slot_set set, class V, class In, class Out>
SDPMINF_INLINE void pair_outputs(const phase_terms<V> &p, const flow_terms &f, const In &in,
                                 Out &&out)
{
    static_assert(set == SDPMINF_SOURCE_DOUBLET || set == SDPMINF_DOUBLET_ONLY);
    V X, Y;
    doublet_factor(p, f, X, Y);
    if constexpr (set == SDPMINF_SOURCE_DOUBLET) {
        const V src_steady = in(SDPMINF_SRC_STEADY), dbl_steady = in(SDPMINF_DBL_STEADY);
        const V F = in(SDPMINF_NXP)*f.km;
        out(SDPMINF_SRC_RE, canonical_nan(src_steady * p.cphi));
        out(SDPMINF_SRC_IM, canonical_nan(src_steady * p.sphi));
        out(SDPMINF_DBL_RE, canonical_nan(src_steady * (p.sphi * F) + dbl_steady * X));
        out(SDPMINF_DBL_IM, canonical_nan(src_steady * ((-p.cphi) * F) + dbl_steady * Y));
    } else {
        const V dd_steady = in(SDPMINF_DD_STEADY);
        out(SDPMINF_DD_RE, canonical_nan(dd_steady * X));
        out(SDPMINF_DD_IM, canonical_nan(dd_steady * Y));
    }
}

} // namespace sdpminf::inline SDPMINF_TARGET_NS

#endif
