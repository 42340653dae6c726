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

// The pairs of one step of a row (below): one chunk on the vector targets,
// two on the scalar one, whose chunk of 8 doubles is too short a stretch of
// independent work. Measured both ways on each target (docs/history.md).
template <class V>
inline constexpr int step_pairs = lanes<V>::n == 1 ? 2 * chunk_pairs : chunk_pairs;

// The row of receiving point q in the matrices of panel set d: full chunks
// in place, in steps of step_pairs pairs while a step remains, then a chunk
// if one remains, and the pairs after them through a local chunk.
template <class Ops, class Set>
SDPMINF_INLINE void point_row(const double *const *qc, const panel_set_arrays<Set> &d,
                              const flow_terms &f, std::int64_t q)
{
    using V = typename Ops::V;
    const std::int64_t count = d.panels, first = row_start(q, count);
    row_panels<Set> g0;
    for (int a = 0; a < n_axes; ++a)
        g0.q[a] = qc[a][q];
    for (int a = 0; a < Set::n_pan; ++a)
        g0.pan[a] = d.pan[a];
    const auto panels_at = [&](std::int64_t from) {
        row_panels<Set> g = g0;
        for (auto &p : g.pan)
            p += from;
        return g;
    };
    constexpr int step = step_pairs<V>;
    std::int64_t s = 0;
    if (s + step <= count) {
        // Each step's distances and phases (and, where the target's registers
        // hold them, the phases' fast reduction: Ops::reduce_ahead) are formed
        // during the step before it (the same operations on the same values),
        // so that their sqrt runs under the previous step's cos and sin.
        constexpr int nv = step / lanes<V>::n;
        using start = chunk_start<V, nv, Ops::reduce_ahead>;
        start cur;
        chunk_phases<Ops, nv>(panels_at(s), f, cur);
        const auto outputs_at = [&](std::int64_t from, const start &st) {
            const matrix_ptrs<Set> at(d.mat, d.out, first + from);
            chunk_outputs<Ops, nv, Set>(panels_at(from), at.mat, f, st,
                                        [&](int o, int i, V v) { store<V>(at.out[o] + i, v); });
        };
        for (; s + 2 * step <= count; s += step) {
            start next;
            chunk_phases<Ops, nv>(panels_at(s + step), f, next);
            outputs_at(s, cur);
            cur.take(next);
        }
        outputs_at(s, cur);
        s += step;
    }
    if (step > chunk_pairs && s + chunk_pairs <= count) {
        const matrix_ptrs<Set> at(d.mat, d.out, first + s);
        full_chunk<Ops, Set>(panels_at(s), at.mat, f, at.out);
        s += chunk_pairs;
    }
    if (s < count) {
        std::int64_t at_q = q, at_s = s;
        pairs_through_local_chunk<Ops, Set>(qc, d, f, first + s, static_cast<int>(count - s), at_q,
                                            at_s);
    }
}

// The whole matrices of panel set d when its rows are short (fewer than
// short_row panels), as one run of nq*panels pairs in chunks of 8 that cross
// from one receiving point to the next, each through gather_local_chunk; the
// matrix inputs and the outputs of full chunks are read and written in place.
template <class Ops, class Set>
SDPMINF_INLINE void walk_matrix_as_one_run(const double *const *qc, std::int64_t nq,
                                           const panel_set_arrays<Set> &d, const flow_terms &f)
{
    using V = typename Ops::V;
    const std::int64_t total = nq * d.panels;
    std::int64_t q = 0, s = 0; // the pair of the next lane
    for (std::int64_t e = 0; e < total; e += chunk_pairs) {
        const int here = static_cast<int>(total - e < chunk_pairs ? total - e : chunk_pairs);
        if (here < chunk_pairs) {
            pairs_through_local_chunk<Ops, Set>(qc, d, f, e, here, q, s);
            break;
        }
        local_chunk<Set> lc;
        const matrix_ptrs<Set> at(d.mat, d.out, e);
        gather_local_chunk<false>(lc, qc, d, at.mat, here, q, s);
        eval_chunk<Ops, chunk_pairs / lanes<V>::n, Set>(
            lc.panels(), at.mat, f, [&](int o, int i, V v) { store<V>(at.out[o] + i, v); });
    }
}

template <class Ops> SDPMINF_INLINE void traverse(const call_args &a)
{
    const flow_terms f = make_flow_terms(a.flow.K, a.flow.M);
    const receiving_points &pts = a.points;
    const std::int64_t nq = grid_count(pts.mc, pts.nc);
    const auto sd = arrays_of<source_doublet_set>(a);
    const auto dd = arrays_of<doublet_only_set>(a);
    const std::int64_t na = sd.panels, nb = dd.panels;
    const bool short_a = na < short_row, short_b = nb < short_row;
    const double *const qc[n_axes] = {pts.xc, pts.yc, pts.zc};

    // Each matrix is filled in ascending order either way; the two sets'
    // matrices share no memory, so those of short rows may be done on their
    // own.
    if (nq > 0 && na > 0 && short_a)
        walk_matrix_as_one_run<Ops>(qc, nq, sd, f);
    if (nq > 0 && nb > 0 && short_b)
        walk_matrix_as_one_run<Ops>(qc, nq, dd, f);
    if ((na > 0 && !short_a) || (nb > 0 && !short_b)) {
        for (int i = 0; i < pts.mc; ++i) {
            for (int j = 0; j < pts.nc; ++j) {
                const std::int64_t q = receiving_index(i, j, pts.nc);
                if (na > 0 && !short_a)
                    point_row<Ops>(qc, sd, f, q);
                if (nb > 0 && !short_b)
                    point_row<Ops>(qc, dd, f, q);
            }
        }
    }
}

} // namespace sdpminf::inline SDPMINF_TARGET_NS

#endif
