// The two panel sets of a call as the kernel sees them. Each set type names
// its arrays and owns their order: panel slots (one value per panel),
// matrix slots (one input per pair) and output slots (one output per
// pair); it says where each slot's array is in call_args and which pair
// formula fills its outputs. The traversal (kernel.h, chunk.h) handles every
// slot of a kind alike, by index, and knows no set's names.
//
// The panel slots begin with the coordinates, in the order of the receiving
// points' xc, yc, zc: slot `axis` (0, 1, 2) is subtracted from coordinate
// `axis` of the receiving point. The slots after them are read as they are.
#ifndef SDPMINF_PANEL_SETS_H
#define SDPMINF_PANEL_SETS_H

#include <cstdint>

#include "call_args.h"
#include "pair_formulas.h"

namespace sdpminf::inline SDPMINF_TARGET_NS {

// The coordinates x, y, z of a point.
inline constexpr int n_axes = 3;

// The arrays of one panel set in its slot order, and its number of panels.
template <class Set> struct panel_set_arrays {
    const double *pan[Set::n_pan];
    const double *mat[Set::n_mat];
    double *out[Set::n_out];
    std::int64_t panels;
};

// Source-and-doublet panels.
struct source_doublet_set {
    enum panel_slot : int { xp, yp, zp, nxp, n_pan };
    enum matrix_slot : int { src_steady, dbl_steady, n_mat };
    enum output_slot : int { src_re, src_im, dbl_re, dbl_im, n_out };
    static_assert(xp == 0 && yp == 1 && zp == 2, "the coordinates come first");

    static SDPMINF_INLINE panel_set_arrays<source_doublet_set> arrays(const call_args &a)
    {
        const source_doublet_panels &s = a.source_doublet;
        panel_set_arrays<source_doublet_set> r;
        r.pan[xp] = s.xp;
        r.pan[yp] = s.yp;
        r.pan[zp] = s.zp;
        r.pan[nxp] = s.nxp;
        r.mat[src_steady] = s.src_steady;
        r.mat[dbl_steady] = s.dbl_steady;
        r.out[src_re] = s.src_re;
        r.out[src_im] = s.src_im;
        r.out[dbl_re] = s.dbl_re;
        r.out[dbl_im] = s.dbl_im;
        r.panels = s.panels;
        return r;
    }

    template <class V>
    static SDPMINF_INLINE void outputs(const phase_terms<V> &p, const V *pan, const V *mat,
                                       const flow_terms &f, V out[n_out])
    {
        source_doublet_outputs(p, pan[nxp], mat[src_steady], mat[dbl_steady], f, out[src_re],
                               out[src_im], out[dbl_re], out[dbl_im]);
    }
};

// Doublet-only panels.
struct doublet_only_set {
    enum panel_slot : int { xd, yd, zd, n_pan };
    enum matrix_slot : int { dd_steady, n_mat };
    enum output_slot : int { dd_re, dd_im, n_out };
    static_assert(xd == 0 && yd == 1 && zd == 2, "the coordinates come first");

    static SDPMINF_INLINE panel_set_arrays<doublet_only_set> arrays(const call_args &a)
    {
        const doublet_only_panels &s = a.doublet_only;
        panel_set_arrays<doublet_only_set> r;
        r.pan[xd] = s.xd;
        r.pan[yd] = s.yd;
        r.pan[zd] = s.zd;
        r.mat[dd_steady] = s.dd_steady;
        r.out[dd_re] = s.dd_re;
        r.out[dd_im] = s.dd_im;
        r.panels = s.panels;
        return r;
    }

    template <class V>
    static SDPMINF_INLINE void outputs(const phase_terms<V> &p, const V *, const V *mat,
                                       const flow_terms &f, V out[n_out])
    {
        doublet_only_outputs(p, mat[dd_steady], f, out[dd_re], out[dd_im]);
    }
};

} // namespace sdpminf::inline SDPMINF_TARGET_NS

#endif
