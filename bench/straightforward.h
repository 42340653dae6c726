// The formulas pair by pair, as a user would first write them, over the C
// library's cos and sin: the baseline the library is compared with. Each
// pair is the library's formulas (pair_formulas.h) in plain double
// arithmetic (one_pair, panel_sets.h), in one loop over the receiving points
// and one over the panels of each set. Compiled twice
// (straightforward_sincos.cpp, straightforward_cos_sin.cpp).
#ifndef SDPMINF_BENCH_STRAIGHTFORWARD_H
#define SDPMINF_BENCH_STRAIGHTFORWARD_H

#include <cmath>
#include <cstdint>

#include "call_args.h"
#include "panel_sets.h"

void straightforward_sincos(const sdpminf::call_args &a);  // glibc sincos
void straightforward_cos_sin(const sdpminf::call_args &a); // glibc cos, then sin

// Receiving point r against every panel of `set`, pair by pair.
template <sdpminf_slot_set set, class SinCos>
inline void straightforward_row(const sdpminf::call_args &a, const sdpminf::flow_terms &f,
                                std::int64_t r, SinCos sincos_of)
{
    const std::int64_t panels = a.panels[set];
    for (std::int64_t t = 0; t < panels; ++t) {
        const auto in = [&](int k) { return a.slots.in[k][sdpminf_input_index(k, r, t, panels)]; };
        sdpminf::one_pair<set>(in, f, sincos_of,
                               [&](int k, double v) { a.slots.out[k][r * panels + t] = v; });
    }
}

template <class SinCos>
inline void straightforward_loop(const sdpminf::call_args &a, SinCos sincos_of)
{
    const sdpminf::flow_terms f = sdpminf::make_flow_terms(a.flow.K, a.flow.M);
    for (std::int64_t r = 0; r < a.panels[SDPMINF_RECEIVING]; ++r) {
        straightforward_row<SDPMINF_SOURCE_DOUBLET>(a, f, r, sincos_of);
        straightforward_row<SDPMINF_DOUBLET_ONLY>(a, f, r, sincos_of);
    }
}

#endif
