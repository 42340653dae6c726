// The two panel sets of a call as the kernel sees them, made from the
// routine's slots (routine_slots.h): a set's arrays are its panel slots (one
// value per panel), its matrix slots (one input per pair) and its output
// slots (one output per pair), each in their order among the routine's. What
// fills the outputs is the set's pair formula (pair_formulas.h, which names
// the slots it reads and writes). The traversal (kernel.h, chunk.h) handles
// every slot of a kind alike, by index, and knows no slot's name.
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

// The routine's slots of one kind in point grid `set`, in their order, and
// where each of the routine's slots of that kind is among them (-1: not in
// the set).
enum class slot_kind { panel, matrix, output };
template <sdpminf_slot_set set, slot_kind kind> struct slot_list {
    static constexpr bool in_list(int k)
    {
        if constexpr (kind == slot_kind::output)
            return sdpminf_output_set(k) == set;
        else
            return sdpminf_input_set(k) == set &&
                   (sdpminf_input_is_matrix(k) != 0) == (kind == slot_kind::matrix);
    }
    static constexpr int n_routine =
        kind == slot_kind::output ? int{SDPMINF_OUTPUTS} : int{SDPMINF_INPUTS};
    static constexpr int count()
    {
        int n = 0;
        for (int k = 0; k < n_routine; ++k)
            n += in_list(k) ? 1 : 0;
        return n;
    }
    static constexpr int size = count();
    struct table {
        int slot[size > 0 ? size : 1];
        int at[n_routine];
    };
    static constexpr table make()
    {
        table t{};
        int n = 0;
        for (int k = 0; k < n_routine; ++k) {
            t.at[k] = in_list(k) ? n : -1;
            if (in_list(k))
                t.slot[n++] = k;
        }
        return t;
    }
    static constexpr table of = make();
};

// A panel set: its arrays' numbers, the routine's slots they are, and its
// pair formula over them.
template <sdpminf_slot_set Which> struct panel_set {
    static constexpr sdpminf_slot_set set = Which;
    using pan_slots = slot_list<Which, slot_kind::panel>;
    using mat_slots = slot_list<Which, slot_kind::matrix>;
    using out_slots = slot_list<Which, slot_kind::output>;
    static constexpr int n_pan = pan_slots::size, n_mat = mat_slots::size, n_out = out_slots::size;

    // The coordinates first, named as the receiving points' are.
    static constexpr bool coordinates_first()
    {
        for (int a = 0; a < n_axes; ++a)
            if (a >= n_pan ||
                sdpminf_input_name(pan_slots::of.slot[a])[0] != sdpminf_input_name(a)[0] ||
                sdpminf_input_set(a) != SDPMINF_RECEIVING)
                return false;
        return true;
    }
    static_assert(coordinates_first(), "a panel set's values start with its x, y, z");
    static_assert(n_mat > 0 && n_out > 0, "a panel set has steady matrices and outputs");

    // The outputs of one vector of pairs: pan[] its panels' values (those
    // after the coordinates), mat[] its matrix inputs, out[] its outputs,
    // each in the set's slot order.
    template <class V>
    static SDPMINF_INLINE void outputs(const phase_terms<V> &p, const V *pan, const V *mat,
                                       const flow_terms &f, V out[n_out])
    {
        pair_outputs<Which>(
            p, f,
            [&](int k) {
                return sdpminf_input_is_matrix(k) ? mat[mat_slots::of.at[k]]
                                                  : pan[pan_slots::of.at[k]];
            },
            [&](int k, V v) { out[out_slots::of.at[k]] = v; });
    }
};

using source_doublet_set = panel_set<SDPMINF_SOURCE_DOUBLET>;
using doublet_only_set = panel_set<SDPMINF_DOUBLET_ONLY>;

// One pair of panel set `set` alone, in plain double arithmetic, as the
// tests' reference and the benchmark's straightforward loop evaluate it:
// in(k) is the pair's value of input slot k (its receiving point's, its
// panel's or its element of a steady matrix), sincos_of(phi, c, s) gives
// the cosine and sine, out(k, v) takes output slot k's value.
template <sdpminf_slot_set set, class In, class SinCos, class Out>
SDPMINF_INLINE void one_pair(const In &in, const flow_terms &f, SinCos &&sincos_of, Out &&out)
{
    using S = panel_set<set>;
    double d[n_axes]; // receiving point minus panel: input slots 0, 1, 2 are xc, yc, zc
    for (int a = 0; a < n_axes; ++a)
        d[a] = in(a)-in(S::pan_slots::of.slot[a]);
    phase_terms<double> p;
    double phi;
    pair_phase<scalar_ops>(d[0], d[1], d[2], f, p.r, phi);
    sincos_of(phi, p.cphi, p.sphi);
    pair_outputs<set>(p, f, in, out);
}

// The arrays of one panel set in its slot order, and its number of panels.
template <class Set> struct panel_set_arrays {
    const double *pan[Set::n_pan];
    const double *mat[Set::n_mat];
    double *out[Set::n_out];
    std::int64_t panels;
};

// The arrays of panel set Set in a call.
template <class Set> SDPMINF_INLINE panel_set_arrays<Set> arrays_of(const call_args &a)
{
    panel_set_arrays<Set> r;
    for (int k = 0; k < Set::n_pan; ++k)
        r.pan[k] = a.slots.in[Set::pan_slots::of.slot[k]];
    for (int k = 0; k < Set::n_mat; ++k)
        r.mat[k] = a.slots.in[Set::mat_slots::of.slot[k]];
    for (int k = 0; k < Set::n_out; ++k)
        r.out[k] = a.slots.out[Set::out_slots::of.slot[k]];
    r.panels = a.panels[Set::set];
    return r;
}

} // namespace sdpminf::inline SDPMINF_TARGET_NS

#endif
