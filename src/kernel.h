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
constexpr std::int64_t row_start(std::int64_t q, std::int64_t panels) noexcept
{
    return q * panels;
}

// Outputs of at least this many bytes in one call are written with
// streaming stores. Regular stores were faster in every layout measured
// (bench/), so by default no call streams.
inline constexpr std::int64_t default_stream_min_bytes = INT64_MAX;

inline constexpr int block_pairs = 8;

// Stores one output element with one store instruction of our own. A plain
// copy loop would be turned into a call to memcpy, whose small copies write
// some elements twice with overlapping stores; every output element is
// written exactly once.
SDPMINF_INLINE void store_once(double *p, double v) { *static_cast<volatile double *>(p) = v; }

// Reads one input element into a local block. The read is volatile for the
// same reason: a plain copy loop would become a call to memcpy, and the
// library calls no library function.
SDPMINF_INLINE double read_one(const double *p) { return *static_cast<const volatile double *>(p); }

// Rows shorter than this are not walked row by row: the whole matrix, which is
// contiguous, is cut into blocks of 8 pairs that may span receiving points.
inline constexpr std::int64_t short_row = 2 * block_pairs;

// Block A. Per panel: xp, yp, zp, nxp; per pair: src_steady, dbl_steady.
struct source_doublet_block {
    static constexpr int n_pan = 4, n_mat = 2, n_out = 4;
    template <class V>
    static SDPMINF_INLINE void outputs(const phase_terms<V> &p, const V *pan, const V *mat,
                                       const flow_terms &f, V out[n_out])
    {
        source_doublet_outputs(p, pan[3], mat[0], mat[1], f, out);
    }
};

// Block B. Per panel: xd, yd, zd; per pair: dd_steady.
struct doublet_only_block {
    static constexpr int n_pan = 3, n_mat = 1, n_out = 2;
    template <class V>
    static SDPMINF_INLINE void outputs(const phase_terms<V> &p, const V *, const V *mat,
                                       const flow_terms &f, V out[n_out])
    {
        doublet_only_outputs(p, mat[0], f, out);
    }
};

// Where the panel side of a block comes from. In a row: one receiving point,
// minus the panels' coordinates read from the caller's arrays. In a local
// block: the differences dx, dy, dz already formed pair by pair (the same
// subtraction, so the same bits), then the other panel values.
struct row_panels {
    double q[3];
    const double *pan[4]; // at the block's first pair
    template <class V> SDPMINF_INLINE V diff(int axis, int at) const
    {
        return q[axis] - load<V>(pan[axis] + at);
    }
    template <class V> SDPMINF_INLINE V value(int k, int at) const { return load<V>(pan[k] + at); }
};
struct local_panels {
    const double *pan[4];
    template <class V> SDPMINF_INLINE V diff(int axis, int at) const
    {
        return load<V>(pan[axis] + at);
    }
    template <class V> SDPMINF_INLINE V value(int k, int at) const { return load<V>(pan[k] + at); }
};

// The matrix inputs and the outputs of a row or block, from pair `at` on.
template <class Block> struct matrix_ptrs {
    const double *mat[Block::n_mat];
    double *out[Block::n_out];
    matrix_ptrs(const double *const *m, double *const *o, std::int64_t at)
    {
        for (int k = 0; k < Block::n_mat; ++k)
            mat[k] = m[k] + at;
        for (int k = 0; k < Block::n_out; ++k)
            out[k] = o[k] + at;
    }
};

// NV vectors of pairs: first every phase, then cos and sin of all of them (NV
// independent chains, one check for large phases), then the outputs, handed
// to put(o, offset, value). mat[] points at the first pair's matrix inputs.
template <class Ops, int NV, class Block, class Panels, class Put>
SDPMINF_INLINE void eval_block(const Panels &g, const double *const *mat, const flow_terms &f,
                               Put put)
{
    using V = typename Ops::V;
    constexpr int n = lanes<V>::n;
    V r[NV], phi[NV], c[NV], s[NV], m[NV][Block::n_mat];
#pragma GCC unroll 8
    for (int u = 0; u < NV; ++u) {
        pair_phase<Ops>(g.template diff<V>(0, u * n), g.template diff<V>(1, u * n),
                        g.template diff<V>(2, u * n), f, r[u], phi[u]);
        for (int k = 0; k < Block::n_mat; ++k)
            m[u][k] = load<V>(mat[k] + u * n);
    }
    phase_sincos_block<Ops, NV>(phi, c, s);
#pragma GCC unroll 8
    for (int u = 0; u < NV; ++u) {
        V pan[Block::n_pan], out[Block::n_out];
        for (int k = 3; k < Block::n_pan; ++k)
            pan[k] = g.template value<V>(k, u * n);
        Block::outputs(phase_terms<V>{r[u], c[u], s[u]}, pan, m[u], f, out);
        for (int o = 0; o < Block::n_out; ++o)
            put(o, u * n, out[o]);
    }
}

// A block of 8 pairs whose inputs are all in the caller's arrays and whose
// outputs are written straight into out[] at the block's first pair.
template <class Ops, bool Stream, class Block, class Panels>
SDPMINF_INLINE void full_block(const Panels &g, const double *const *mat, const flow_terms &f,
                               double *const *out)
{
    using V = typename Ops::V;
    eval_block<Ops, block_pairs / lanes<V>::n, Block>(g, mat, f, [&](int o, int at, V v) {
        if constexpr (Stream)
            Ops::stream(out[o] + at, v);
        else
            store<V>(out[o] + at, v);
    });
}

// The inputs of up to 8 pairs copied into local arrays, so that no load
// strays past the caller's arrays. Lanes beyond the count repeat the first
// pair, and their results are dropped. (Filling them with zeros instead
// would let compilers call memset, and the library calls no library
// function.)
template <class Block> struct local_block {
    double pan[Block::n_pan][block_pairs];
    double mat[Block::n_mat][block_pairs];
    SDPMINF_INLINE void pad(int count)
    {
        for (int k = count; k < block_pairs; ++k) {
            for (int a = 0; a < Block::n_pan; ++a)
                pan[a][k] = pan[a][0];
            for (int m = 0; m < Block::n_mat; ++m)
                mat[m][k] = mat[m][0];
        }
    }
};

// The count pairs of a local block (1 <= count <= 8), computing only the
// vectors they occupy; each output element is written once, by its own
// store.
template <class Ops, class Block, int NV = block_pairs / lanes<typename Ops::V>::n>
SDPMINF_INLINE void local_pairs(const local_block<Block> &lb, const flow_terms &f,
                                double *const *out, int count)
{
    using V = typename Ops::V;
    constexpr int n = lanes<V>::n;
    if constexpr (NV > 1) {
        if (count <= (NV - 1) * n) {
            local_pairs<Ops, Block, NV - 1>(lb, f, out, count);
            return;
        }
    }
    double lout[Block::n_out][NV * n];
    const local_panels g{{lb.pan[0], lb.pan[1], lb.pan[2], lb.pan[Block::n_pan - 1]}};
    const double *mat[Block::n_mat];
    for (int k = 0; k < Block::n_mat; ++k)
        mat[k] = lb.mat[k];
    eval_block<Ops, NV, Block>(g, mat, f, [&](int o, int at, V v) { store<V>(lout[o] + at, v); });
    for (int o = 0; o < Block::n_out; ++o)
        for (int k = 0; k < NV * n; ++k)
            if (k < count)
                store_once(out[o] + k, lout[o][k]);
}

// Pairs first .. first + count - 1 of one row (count < 8), through a local
// block.
template <class Ops, class Block>
SDPMINF_INLINE void partial_block(const row_panels &g, const double *const *mat,
                                  const flow_terms &f, double *const *out, std::int64_t first,
                                  std::int64_t count)
{
    local_block<Block> lb;
    for (int k = 0; k < count; ++k) {
        for (int a = 0; a < 3; ++a)
            lb.pan[a][k] = g.q[a] - g.pan[a][first + k];
        for (int a = 3; a < Block::n_pan; ++a)
            lb.pan[a][k] = read_one(g.pan[a] + first + k);
        for (int m = 0; m < Block::n_mat; ++m)
            lb.mat[m][k] = read_one(mat[m] + first + k);
    }
    lb.pad(static_cast<int>(count));
    const matrix_ptrs<Block> at(mat, out, first);
    local_pairs<Ops, Block>(lb, f, at.out, static_cast<int>(count));
}

// One row of count pairs, for one receiving point: panel inputs pan[], matrix
// inputs mat[] and outputs out[] at the row's first pair. With streaming
// stores the full blocks start on a cache line of out[0]; the caller checks
// that all outputs are aligned alike.
template <class Ops, bool Stream, class Block>
SDPMINF_INLINE void row(const double q[3], const double *const *pan, const double *const *mat,
                        const flow_terms &f, double *const *out, std::int64_t count)
{
    const row_panels g0{{q[0], q[1], q[2]}, {pan[0], pan[1], pan[2], pan[Block::n_pan - 1]}};
    std::int64_t s = 0;
    if constexpr (Stream) {
        const auto misalign = reinterpret_cast<std::uintptr_t>(out[0]) & 63;
        const std::int64_t head = static_cast<std::int64_t>(((64 - misalign) & 63) / 8);
        s = head < count ? head : count;
        if (s > 0)
            partial_block<Ops, Block>(g0, mat, f, out, 0, s);
    }
    for (; s + block_pairs <= count; s += block_pairs) {
        row_panels g = g0;
        for (auto &p : g.pan)
            p += s;
        const matrix_ptrs<Block> at(mat, out, s);
        full_block<Ops, Stream, Block>(g, at.mat, f, at.out);
    }
    if (s < count)
        partial_block<Ops, Block>(g0, mat, f, out, s, count - s);
}

// The row of receiving point q (of xc, yc, zc) in a matrix of rows of count
// panels, with or without streaming stores as chosen for the call.
template <class Ops, class Block>
SDPMINF_INLINE void rows(const double *const *qc, const double *const *pan,
                         const double *const *mat, const flow_terms &f, double *const *out,
                         std::int64_t count, bool stream, std::int64_t q)
{
    const double p[3] = {qc[0][q], qc[1][q], qc[2][q]};
    const matrix_ptrs<Block> at(mat, out, row_start(q, count));
    if (stream)
        row<Ops, true, Block>(p, pan, at.mat, f, at.out, count);
    else
        row<Ops, false, Block>(p, pan, at.mat, f, at.out, count);
}

// A whole matrix of short rows (count < short_row panels), as one run of
// nq*count pairs in blocks of 8 that cross from one receiving point to the
// next. Each lane's differences are formed pair by pair; the matrix inputs
// and the outputs of full blocks are read and written in place.
template <class Ops, class Block>
SDPMINF_INLINE void short_rows(const double *const *qc, std::int64_t nq, const double *const *pan,
                               const double *const *mat, const flow_terms &f, double *const *out,
                               std::int64_t count)
{
    using V = typename Ops::V;
    const std::int64_t total = nq * count;
    std::int64_t q = 0, s = 0; // the pair of the next lane
    for (std::int64_t e = 0; e < total; e += block_pairs) {
        const std::int64_t here = total - e < block_pairs ? total - e : block_pairs;
        local_block<Block> lb;
        for (int k = 0; k < here; ++k) {
            for (int a = 0; a < 3; ++a)
                lb.pan[a][k] = qc[a][q] - pan[a][s];
            for (int a = 3; a < Block::n_pan; ++a)
                lb.pan[a][k] = read_one(pan[a] + s);
            if (++s == count)
                s = 0, ++q;
        }
        const matrix_ptrs<Block> at(mat, out, e);
        if (here == block_pairs) {
            const local_panels g{{lb.pan[0], lb.pan[1], lb.pan[2], lb.pan[Block::n_pan - 1]}};
            eval_block<Ops, block_pairs / lanes<V>::n, Block>(
                g, at.mat, f, [&](int o, int i, V v) { store<V>(at.out[o] + i, v); });
        } else {
            for (int k = 0; k < here; ++k)
                for (int m = 0; m < Block::n_mat; ++m)
                    lb.mat[m][k] = read_one(at.mat[m] + k);
            lb.pad(static_cast<int>(here));
            local_pairs<Ops, Block>(lb, f, at.out, static_cast<int>(here));
        }
    }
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
    const bool short_a = a.na < short_row, short_b = a.nb < short_row;
    const bool stream_a =
        big && !short_a && aligned_alike({a.src_re, a.src_im, a.dbl_re, a.dbl_im});
    const bool stream_b = big && !short_b && aligned_alike({a.dd_re, a.dd_im});

    const double *const qc[] = {a.xc, a.yc, a.zc};
    const double *const pan_a[] = {a.xp, a.yp, a.zp, a.nxp};
    const double *const mat_a[] = {a.src_steady, a.dbl_steady};
    double *const out_a[] = {a.src_re, a.src_im, a.dbl_re, a.dbl_im};
    const double *const pan_b[] = {a.xd, a.yd, a.zd};
    const double *const mat_b[] = {a.dd_steady};
    double *const out_b[] = {a.dd_re, a.dd_im};

    // Each matrix is filled in ascending order either way; the two matrices
    // share no memory, so a matrix of short rows may be done on its own.
    if (nq > 0 && a.na > 0 && short_a)
        short_rows<Ops, source_doublet_block>(qc, nq, pan_a, mat_a, f, out_a, a.na);
    if (nq > 0 && a.nb > 0 && short_b)
        short_rows<Ops, doublet_only_block>(qc, nq, pan_b, mat_b, f, out_b, a.nb);
    if ((a.na > 0 && !short_a) || (a.nb > 0 && !short_b)) {
        for (int i = 0; i < a.mc; ++i) {
            for (int j = 0; j < a.nc; ++j) {
                const std::int64_t q = receiving_index(i, j, a.nc);
                if (a.na > 0 && !short_a)
                    rows<Ops, source_doublet_block>(qc, pan_a, mat_a, f, out_a, a.na, stream_a, q);
                if (a.nb > 0 && !short_b)
                    rows<Ops, doublet_only_block>(qc, pan_b, mat_b, f, out_b, a.nb, stream_b, q);
            }
        }
    }
    if (stream_a || stream_b)
        Ops::fence();
}

} // namespace sdpminf::inline SDPMINF_TARGET_NS

#endif
