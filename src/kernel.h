// The traversal of one call, written once over a target's primitives (Ops)
// and compiled once per target.
//
// Receiving points are walked in row-major order; for each, the row of every
// source-and-doublet panel (block A), then the row of every doublet-only
// panel (block B). A row is cut into blocks of 8 pairs, one cache line of
// each output. Every pair is computed by the same lane-wise operations
// whether it sits in a full block or in a partial one at the head or tail of
// the row, so its bits do not depend on where it sits. Partial blocks copy
// their inputs into a local block and store only their own outputs, so no
// access strays past the caller's arrays.
#ifndef SDPMINF_KERNEL_H
#define SDPMINF_KERNEL_H

#include <cstdint>
#include <initializer_list>

#include "pair_formulas.h"
#include "simd.h"

namespace sdpminf {

// Everything one call works on. The counts are the numbers of points of each
// grid (zero when either of its dimensions is zero or less).
struct call_args {
    const double *xc, *yc, *zc;
    const double *xp, *yp, *zp, *nxp;
    const double *xd, *yd, *zd;
    const double *src_steady, *dbl_steady, *dd_steady;
    double K, M;
    int mc, nc;
    std::int64_t na, nb;
    double *src_re, *src_im, *dbl_re, *dbl_im, *dd_re, *dd_im;
    // Outputs of at least this many bytes per call are written with
    // streaming stores, bypassing the caches.
    std::int64_t stream_min_bytes;
};

} // namespace sdpminf

// The rest is compiled once per target, in that target's namespace (simd.h).
namespace sdpminf::inline SDPMINF_TARGET_NS {

// Index arithmetic is 64-bit throughout: within the 2^31 - 1 element limit
// it gives the same elements as 32-bit arithmetic, beyond it nothing wraps.

// Number of points of an m x n grid. Its two loops k < m, l < n visit
// s = k*n + l = 0 .. m*n - 1 in order; a count of zero or less runs no pass,
// even when both are negative and their product is positive.
constexpr std::int64_t grid_count(int m, int n) noexcept
{
    return (m > 0 && n > 0) ? std::int64_t{m} * n : 0;
}

// Receiving point (i, j) of a grid with nc columns.
constexpr std::int64_t receiving_index(int i, int j, int nc) noexcept
{
    return std::int64_t{i} * nc + j;
}

// Element of pair (q, 0) in a matrix with `panels` columns.
constexpr std::int64_t row_start(std::int64_t q, std::int64_t panels) noexcept { return q * panels; }

// Outputs of at least this many bytes in one call are written past the
// caches: they would not stay there for the caller anyway.
inline constexpr std::int64_t default_stream_min_bytes = std::int64_t{8} << 20;

inline constexpr int block_pairs = 8;

// Stores one output element with one store instruction of our own. A plain
// copy loop would be turned into a call to memcpy, whose small copies write
// some elements twice with overlapping stores; every output element is
// written exactly once.
SDPMINF_INLINE void store_once(double *p, double v) { *static_cast<volatile double *>(p) = v; }

// One receiving point and the flow: what every pair of its rows shares.
// Partial blocks are padded with the point itself and zero coefficients, so
// padding lanes have zero distance and phase.
struct receiving_point {
    double qx, qy, qz;
    flow_terms f;
    double pad(int i) const { return i == 0 ? qx : i == 1 ? qy : i == 2 ? qz : 0.0; }
};

// Block A. Inputs: xp, yp, zp, nxp (per panel) and src_steady, dbl_steady
// (per pair, from the row's start).
struct source_doublet_block : receiving_point {
    static constexpr int n_in = 6, n_out = 4;
    template <class Ops, class V> SDPMINF_INLINE void pairs(const V in[n_in], V out[n_out]) const
    {
        source_doublet_pair<Ops>(qx - in[0], qy - in[1], qz - in[2], in[3], in[4], in[5], f, out);
    }
};

// Block B. Inputs: xd, yd, zd, dd_steady.
struct doublet_only_block : receiving_point {
    static constexpr int n_in = 4, n_out = 2;
    template <class Ops, class V> SDPMINF_INLINE void pairs(const V in[n_in], V out[n_out]) const
    {
        doublet_only_pair<Ops>(qx - in[0], qy - in[1], qz - in[2], in[3], f, out);
    }
};

// Pairs first .. first + block_pairs - 1 from in[] into out[].
template <class Ops, bool Stream, class Block>
SDPMINF_INLINE void full_block(const Block &b, const double *const *in, double *const *out,
                               std::int64_t first)
{
    using V = typename Ops::V;
    constexpr int n = lanes<V>::n;
#pragma GCC unroll 1 // one vector at a time: fewer registers live, no spills
    for (int u = 0; u < block_pairs; u += n) {
        V vin[Block::n_in], vout[Block::n_out];
        for (int i = 0; i < Block::n_in; ++i)
            vin[i] = load<V>(in[i] + first + u);
        b.template pairs<Ops>(vin, vout);
        for (int o = 0; o < Block::n_out; ++o) {
            if constexpr (Stream)
                Ops::stream(out[o] + first + u, vout[o]);
            else
                store<V>(out[o] + first + u, vout[o]);
        }
    }
}

// Pairs first .. first + count - 1, count < block_pairs, through a local block.
template <class Ops, class Block>
SDPMINF_INLINE void partial_block(const Block &b, const double *const *in, double *const *out,
                                  std::int64_t first, std::int64_t count)
{
    double lin[Block::n_in][block_pairs], lout[Block::n_out][block_pairs];
    for (int i = 0; i < Block::n_in; ++i)
        for (int k = 0; k < block_pairs; ++k)
            lin[i][k] = k < count ? in[i][first + k] : b.pad(i);
    const double *pin[Block::n_in];
    double *pout[Block::n_out];
    for (int i = 0; i < Block::n_in; ++i)
        pin[i] = lin[i];
    for (int o = 0; o < Block::n_out; ++o)
        pout[o] = lout[o];
    full_block<Ops, false>(b, pin, pout, 0);
    for (int o = 0; o < Block::n_out; ++o)
        for (std::int64_t k = 0; k < count; ++k)
            store_once(out[o] + first + k, lout[o][k]);
}

// One row of count pairs. With streaming stores the full blocks start on a
// cache line of out[0]; the caller checks that all outputs are aligned alike.
template <class Ops, bool Stream, class Block>
SDPMINF_INLINE void row(const Block &b, const double *const *in, double *const *out,
                        std::int64_t count)
{
    std::int64_t s = 0;
    if constexpr (Stream) {
        const auto misalign = reinterpret_cast<std::uintptr_t>(out[0]) & 63;
        const std::int64_t head = static_cast<std::int64_t>(((64 - misalign) & 63) / 8);
        s = head < count ? head : count;
        if (s > 0)
            partial_block<Ops>(b, in, out, 0, s);
    }
    for (; s + block_pairs <= count; s += block_pairs)
        full_block<Ops, Stream>(b, in, out, s);
    if (s < count)
        partial_block<Ops>(b, in, out, s, count - s);
}

// The same, with or without streaming stores as chosen for the call.
template <class Ops, class Block>
SDPMINF_INLINE void row(const Block &b, const double *const *in, double *const *out,
                        std::int64_t count, bool stream)
{
    if (stream)
        row<Ops, true>(b, in, out, count);
    else
        row<Ops, false>(b, in, out, count);
}

// True when every pointer is 8-byte aligned and all share one offset within
// a cache line, so one head of partial pairs aligns them all.
inline bool aligned_alike(std::initializer_list<const double *> ps) noexcept
{
    const auto first = reinterpret_cast<std::uintptr_t>(*ps.begin()) & 63;
    if (first % 8 != 0)
        return false;
    for (const double *p : ps)
        if ((reinterpret_cast<std::uintptr_t>(p) & 63) != first)
            return false;
    return true;
}

template <class Ops> SDPMINF_INLINE void traverse(const call_args &a)
{
    const flow_terms f = make_flow_terms(a.K, a.M);
    const std::int64_t nq = grid_count(a.mc, a.nc);
    const bool big = 8 * nq * (4 * a.na + 2 * a.nb) >= a.stream_min_bytes;
    const bool stream_a =
        big && a.na > 0 && aligned_alike({a.src_re, a.src_im, a.dbl_re, a.dbl_im});
    const bool stream_b = big && a.nb > 0 && aligned_alike({a.dd_re, a.dd_im});

    for (int i = 0; i < a.mc; ++i) {
        for (int j = 0; j < a.nc; ++j) {
            const std::int64_t q = receiving_index(i, j, a.nc);
            const double qx = a.xc[q], qy = a.yc[q], qz = a.zc[q];
            if (a.na > 0) {
                const std::int64_t e = row_start(q, a.na);
                const source_doublet_block b{{qx, qy, qz, f}};
                const double *const in[] = {a.xp, a.yp, a.zp, a.nxp, a.src_steady + e,
                                            a.dbl_steady + e};
                double *const out[] = {a.src_re + e, a.src_im + e, a.dbl_re + e, a.dbl_im + e};
                row<Ops>(b, in, out, a.na, stream_a);
            }
            if (a.nb > 0) {
                const std::int64_t g = row_start(q, a.nb);
                const doublet_only_block b{{qx, qy, qz, f}};
                const double *const in[] = {a.xd, a.yd, a.zd, a.dd_steady + g};
                double *const out[] = {a.dd_re + g, a.dd_im + g};
                row<Ops>(b, in, out, a.nb, stream_b);
            }
        }
    }
    if (stream_a || stream_b)
        Ops::fence();
}

} // namespace sdpminf

#endif
