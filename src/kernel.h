// The traversal of one call, written once over a target's primitives (Ops)
// and compiled once per target (kernel_target.cpp).
//
// Receiving points are walked in row-major order; for each, the row of every
// source-and-doublet panel, then the row of every doublet-only panel. A row
// is cut into chunks of 8 pairs (chunk.h); matrices of short rows are cut
// into chunks as a whole. Each output element is written exactly once, and
// each matrix in ascending order.
#ifndef SDPMINF_KERNEL_H
#define SDPMINF_KERNEL_H

#include <cstdint>

#include "call_args.h"
#include "chunk.h"
#include "panel_sets.h"
#include "pair_formulas.h"
#include "simd.h"

namespace sdpminf::inline SDPMINF_TARGET_NS {

// Rows shorter than this are not walked row by row: the whole matrix, which is
// contiguous, is cut into chunks of 8 pairs that may span receiving points.
inline constexpr std::int64_t short_row = 2 * chunk_pairs;

// Pairs first .. first + count - 1 of one row (count < 8), through a local
// chunk.
template <class Ops, class Set>
SDPMINF_INLINE void partial_chunk(const row_panels<Set> &g, const double *const *mat,
                                  const flow_terms &f, double *const *out, std::int64_t first,
                                  std::int64_t count)
{
    local_chunk<Set> lc;
    for (int k = 0; k < count; ++k) {
        for (int a = 0; a < n_axes; ++a)
            lc.pan[a][k] = g.q[a] - g.pan[a][first + k];
        for (int a = n_axes; a < Set::n_pan; ++a)
            lc.pan[a][k] = read_one(g.pan[a] + first + k);
        for (int m = 0; m < Set::n_mat; ++m)
            lc.mat[m][k] = read_one(mat[m] + first + k);
    }
    lc.pad(static_cast<int>(count));
    const matrix_ptrs<Set> at(mat, out, first);
    local_pairs<Ops, Set>(lc, f, at.out, static_cast<int>(count));
}

// One row of count pairs, for one receiving point: panel inputs pan[], matrix
// inputs mat[] and outputs out[] at the row's first pair. With streaming
// stores the full chunks start on a cache line of out[0]; the caller checks
// that all outputs are aligned alike.
template <class Ops, bool Stream, class Set>
SDPMINF_INLINE void row(const double q[n_axes], const double *const *pan, const double *const *mat,
                        const flow_terms &f, double *const *out, std::int64_t count)
{
    row_panels<Set> g0;
    for (int a = 0; a < n_axes; ++a)
        g0.q[a] = q[a];
    for (int a = 0; a < Set::n_pan; ++a)
        g0.pan[a] = pan[a];
    std::int64_t s = 0;
    if constexpr (Stream) {
        const auto misalign = reinterpret_cast<std::uintptr_t>(out[0]) & 63;
        const std::int64_t head = static_cast<std::int64_t>(((64 - misalign) & 63) / 8);
        s = head < count ? head : count;
        if (s > 0)
            partial_chunk<Ops, Set>(g0, mat, f, out, 0, s);
    }
    for (; s + chunk_pairs <= count; s += chunk_pairs) {
        row_panels<Set> g = g0;
        for (auto &p : g.pan)
            p += s;
        const matrix_ptrs<Set> at(mat, out, s);
        full_chunk<Ops, Stream, Set>(g, at.mat, f, at.out);
    }
    if (s < count)
        partial_chunk<Ops, Set>(g0, mat, f, out, s, count - s);
}

// The row of receiving point q (of xc, yc, zc) in the matrices of panel set
// d, with or without streaming stores as chosen for the call.
template <class Ops, class Set>
SDPMINF_INLINE void rows(const double *const *qc, const panel_set_arrays<Set> &d,
                         const flow_terms &f, bool stream, std::int64_t q)
{
    const double p[n_axes] = {qc[0][q], qc[1][q], qc[2][q]};
    const matrix_ptrs<Set> at(d.mat, d.out, row_start(q, d.panels));
    if (stream)
        row<Ops, true, Set>(p, d.pan, at.mat, f, at.out, d.panels);
    else
        row<Ops, false, Set>(p, d.pan, at.mat, f, at.out, d.panels);
}

// The whole matrices of panel set d when its rows are short (fewer than
// short_row panels), as one run of nq*panels pairs in chunks of 8 that cross
// from one receiving point to the next. Each lane's differences are formed
// pair by pair; the matrix inputs and the outputs of full chunks are read
// and written in place.
template <class Ops, class Set>
SDPMINF_INLINE void short_rows(const double *const *qc, std::int64_t nq,
                               const panel_set_arrays<Set> &d, const flow_terms &f)
{
    using V = typename Ops::V;
    const std::int64_t count = d.panels;
    const std::int64_t total = nq * count;
    std::int64_t q = 0, s = 0; // the pair of the next lane
    for (std::int64_t e = 0; e < total; e += chunk_pairs) {
        const std::int64_t here = total - e < chunk_pairs ? total - e : chunk_pairs;
        local_chunk<Set> lc;
        for (int k = 0; k < here; ++k) {
            for (int a = 0; a < n_axes; ++a)
                lc.pan[a][k] = qc[a][q] - d.pan[a][s];
            for (int a = n_axes; a < Set::n_pan; ++a)
                lc.pan[a][k] = read_one(d.pan[a] + s);
            if (++s == count)
                s = 0, ++q;
        }
        const matrix_ptrs<Set> at(d.mat, d.out, e);
        if (here == chunk_pairs) {
            eval_chunk<Ops, chunk_pairs / lanes<V>::n, Set>(
                lc.panels(), at.mat, f, [&](int o, int i, V v) { store<V>(at.out[o] + i, v); });
        } else {
            for (int k = 0; k < here; ++k)
                for (int m = 0; m < Set::n_mat; ++m)
                    lc.mat[m][k] = read_one(at.mat[m] + k);
            lc.pad(static_cast<int>(here));
            local_pairs<Ops, Set>(lc, f, at.out, static_cast<int>(here));
        }
    }
}

// True when every output of a panel set is 8-byte aligned and all share one
// offset within a cache line, so one head of partial pairs aligns them all.
template <class Set> bool aligned_alike(const panel_set_arrays<Set> &d) noexcept
{
    const auto first = reinterpret_cast<std::uintptr_t>(d.out[0]) & 63;
    if (first % 8 != 0)
        return false;
    for (const double *p : d.out)
        if ((reinterpret_cast<std::uintptr_t>(p) & 63) != first)
            return false;
    return true;
}

template <class Ops> SDPMINF_INLINE void traverse(const call_args &a)
{
    const flow_terms f = make_flow_terms(a.flow.K, a.flow.M);
    const receiving_points &pts = a.points;
    const std::int64_t nq = grid_count(pts.mc, pts.nc);
    const auto sd = source_doublet_set::arrays(a);
    const auto dd = doublet_only_set::arrays(a);
    const std::int64_t na = sd.panels, nb = dd.panels;
    const bool big = 8 * nq * (source_doublet_set::n_out * na + doublet_only_set::n_out * nb) >=
                     a.stores.stream_min_bytes;
    const bool short_a = na < short_row, short_b = nb < short_row;
    const bool stream_a = big && !short_a && aligned_alike(sd);
    const bool stream_b = big && !short_b && aligned_alike(dd);
    const double *const qc[n_axes] = {pts.xc, pts.yc, pts.zc};

    // Each matrix is filled in ascending order either way; the two sets'
    // matrices share no memory, so those of short rows may be done on their
    // own.
    if (nq > 0 && na > 0 && short_a)
        short_rows<Ops>(qc, nq, sd, f);
    if (nq > 0 && nb > 0 && short_b)
        short_rows<Ops>(qc, nq, dd, f);
    if ((na > 0 && !short_a) || (nb > 0 && !short_b)) {
        for (int i = 0; i < pts.mc; ++i) {
            for (int j = 0; j < pts.nc; ++j) {
                const std::int64_t q = receiving_index(i, j, pts.nc);
                if (na > 0 && !short_a)
                    rows<Ops>(qc, sd, f, stream_a, q);
                if (nb > 0 && !short_b)
                    rows<Ops>(qc, dd, f, stream_b, q);
            }
        }
    }
    if (stream_a || stream_b)
        Ops::fence();
}

} // namespace sdpminf::inline SDPMINF_TARGET_NS

#endif
