// The routine against a plain evaluation of the formulas, bit for bit, and
// the edge cases of its call contract.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "problem.h"

using namespace sdpminf_test;

namespace {

constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double k_inf = std::numeric_limits<double>::infinity();

// Runs the routine and the plain evaluation on the same 60 random problems and compares the
// outputs bit for bit, so a change in the order of operations that alters even the last bit fails
// here.
TEST(Routine, RandomCasesMatchFormulasBitForBit)
{
    // The fixed seed makes a failing case repeatable. The generator is carried through the loop,
    // so each case depends on the draws of those before it.
    std::mt19937_64 rng(20261220);
    std::uniform_int_distribution<int> size(1, 9);
    for (int c = 0; c < 60; ++c) {
        // C++ leaves the order in which these arguments are evaluated open, so which count
        // receives which draw can differ between compilers. The test only needs every count to lie
        // in 1 to 9.
        problem p =
            random_problem(rng, size(rng), size(rng), size(rng), size(rng), size(rng), size(rng));
        SCOPED_TRACE("case " + std::to_string(c));
        // Copied before the run, so that an input changed by the routine shows as a difference
        // below.
        const problem before = p;
        EXPECT_SAME_BITS(p.run(), p.reference());
        // Inputs are only read.
        for (const input_field &f : k_input_fields)
            EXPECT_EQ(first_bit_difference(p.*f.member, before.*f.member), -1) << f.name;
        // The two flow values are no part of the k_input_fields loop and are compared on their
        // own.
        EXPECT_EQ(bits_of(p.flow[0]), bits_of(before.flow[0]));
        EXPECT_EQ(bits_of(p.flow[1]), bits_of(before.flow[1]));
    }
}

// A call split by receiving points (sdpminf_rows, as the benchmark's
// threads split one) writes what the whole call writes: each part's rows of
// every matrix, none outside them.
TEST(Routine, CallsOverRowRangesEqualTheWholeCall)
{
    // The fixed shape gives 7*3 = 21 receiving points. The ranges below cover 0 to 21 once, with a
    // single row (5 to 6), an empty range (6 to 6) and a cut at 5, which is not a multiple of nc =
    // 3.
    std::mt19937_64 rng(11);
    const problem p = random_problem(rng, 7, 3, 4, 5, 3, 2);
    // All four partial calls write into this one set of outputs. A row that no part wrote would
    // keep its starting value and differ from the whole call at the end.
    outputs parts(p);
    const sdpminf_slots all = p.slots(parts);
    for (const auto &[q0, q1] : {std::pair{0, 5}, {5, 6}, {6, 6}, {6, 21}}) {
        const sdpminf_slots s = sdpminf_rows(all, q0, q1);
        sdpminf_call(sdpminf_unsteady_subsonic, &s);
    }
    EXPECT_SAME_BITS(parts, p.run());
}

TEST(Routine, LargePhasesMatchFormulasBitForBit)
{
    // The phase is -K*(R - M*dx), so K = 1e9 carries it past 2^20, about 1.05e6, as soon as R -
    // M*dx exceeds about 0.001. That is beyond the range of the fast reduction of sin and cos.
    std::mt19937_64 rng(7);
    for (double K : {1e3, -2.5e5, 1e9}) {
        problem p = random_problem(rng, 3, 5, 7, 3, 5, 3);
        p.flow[0] = K;
        EXPECT_SAME_BITS(p.run(), p.reference());
    }
}

// Counts of zero or less make the loops they bound run no pass; the other
// block still runs. Empty arrays are passed as null pointers, so touching
// them would fault.
struct count_case {
    // Also serves as the suffix of the test's name, where googletest accepts only letters, digits
    // and underscores, and no duplicates.
    const char *name;
    // Receiving points are mc by nc, source-and-doublet panels mp by np, doublet-only panels md by
    // nd. Two negative counts have a positive product, for instance -2 * -3 = 6, so emptiness
    // cannot be judged from the bare product; the both_negative cases cover this.
    int mc, nc, mp, np, md, nd;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// count_case. Without it a failure would print the raw bytes of the struct.
void PrintTo(const count_case &c, std::ostream *os) { *os << c.name; }

class Counts : public ::testing::TestWithParam<count_case> {};

// Compares with the reference first, then checks for each output that it was written exactly when
// its set has at least one pair. With mp = 0, for example, the source-and-doublet outputs must
// stay untouched while the doublet-only ones must not.
TEST_P(Counts, OnlyTheBlocksWithPanelsAreWritten)
{
    const count_case &c = GetParam();
    std::mt19937_64 rng(11);
    problem p = random_problem(rng, c.mc, c.nc, c.mp, c.np, c.md, c.nd);
    const outputs got = p.run();
    EXPECT_SAME_BITS(got, p.reference());
    // Nothing outside the matrices: with empty matrices every element is a guard.
    const auto untouched = [](const std::vector<double> &v) {
        for (double x : v)
            if (bits_of(x) != bits_of(k_unwritten))
                return false;
        return true;
    };
    for (const output_field &f : k_output_fields)
        EXPECT_EQ(untouched(got[f.slot]), !(p.nq() > 0 && p.points(f.set) > 0)) << f.name;
}

// The first five cases empty the receiving grid, so nothing at all may be written. The next three
// empty the source-and-doublet panels and the three after them the doublet-only panels, leaving
// the other block to run. Of all the cases, only all_one has both blocks written.
INSTANTIATE_TEST_SUITE_P(
    Routine, Counts,
    ::testing::Values(
        count_case{"mc_zero", 0, 3, 2, 3, 2, 2}, count_case{"nc_zero", 3, 0, 2, 3, 2, 2},
        count_case{"mc_negative", -1, 3, 2, 3, 2, 2}, count_case{"nc_negative", 3, -4, 2, 3, 2, 2},
        count_case{"receiving_both_negative", -2, -3, 2, 3, 2, 2},
        count_case{"mp_zero", 2, 3, 0, 3, 2, 2}, count_case{"np_negative", 2, 3, 4, -1, 2, 2},
        count_case{"block_a_both_negative", 2, 3, -4, -5, 2, 2},
        count_case{"md_zero", 2, 3, 4, 5, 0, 2}, count_case{"nd_negative", 2, 3, 4, 5, 3, -2},
        count_case{"block_b_both_negative", 2, 3, 4, 5, -3, -2},
        count_case{"all_zero", 0, 0, 0, 0, 0, 0},
        count_case{"all_negative", -1, -1, -1, -1, -1, -1},
        count_case{"all_one", 1, 1, 1, 1, 1, 1}),
    [](const auto &test) { return std::string(test.param.name); });

// mc = 2, nc = 3, mp = 4, np = 5: receiving point (1, 2) is element 5,
// panel (3, 4) is element 19, and their pair is element 5*20 + 19 = 119, the
// last one written.
TEST(Routine, WorkedIndexExample)
{
    std::mt19937_64 rng(119);
    const problem p = random_problem(rng, 2, 3, 4, 5, 0, 0, 1.75, 0.4);
    const outputs got = p.run();
    EXPECT_SAME_BITS(got, p.reference());

    // Element 119 is that pair computed alone.
    problem alone;
    alone.mc = alone.nc = alone.mp = alone.np = 1;
    alone.flow[0] = p.flow[0], alone.flow[1] = p.flow[1];
    // Both grids are stored row by row, so point (1, 2) is 1*3 + 2 = 5 and panel (3, 4) is 3*5 + 4
    // = 19.
    alone.xc = {p.xc[5]}, alone.yc = {p.yc[5]}, alone.zc = {p.zc[5]};
    alone.xp = {p.xp[19]}, alone.yp = {p.yp[19]}, alone.zp = {p.zp[19]}, alone.nxp = {p.nxp[19]};
    alone.src_steady = {p.src_steady[119]}, alone.dbl_steady = {p.dbl_steady[119]};
    const outputs one = alone.run();
    for (const output_field &f : k_output_fields) {
        // The problem has md = nd = 0, so the doublet-only outputs hold no pair to compare.
        if (f.set != SDPMINF_SOURCE_DOUBLET)
            continue;
        const std::vector<double> &v = got[f.slot];
        EXPECT_EQ(bits_of(v[119]), bits_of(one[f.slot][0])) << f.name;
        // An assertion rather than an expectation, because the loops below index by this length: 6
        // points times 20 panels, then the guard elements.
        ASSERT_EQ(v.size(), 120u + k_guard) << f.name;
        for (std::size_t i = 0; i < 120; ++i)
            EXPECT_NE(bits_of(v[i]), bits_of(k_unwritten)) << f.name << " element " << i;
        for (std::size_t i = 120; i < v.size(); ++i)
            EXPECT_EQ(bits_of(v[i]), bits_of(k_unwritten)) << f.name << " guard " << i;
    }
}

// With K = 0 the phase is zero for any finite M, so cos is 1 and sin is 0. Values are compared
// with == and not by bits, since a zero imaginary part may carry either sign.
TEST(Routine, ZeroWavenumberReturnsTheSteadyMatrices)
{
    std::mt19937_64 rng(3);
    problem p = random_problem(rng, 4, 3, 5, 2, 3, 3);
    for (double M : {0.0, 0.6, -0.3}) {
        p.flow[0] = 0.0, p.flow[1] = M;
        const outputs o = p.run();
        for (std::size_t e = 0; e < p.src_steady.size(); ++e) {
            EXPECT_EQ(o[SDPMINF_SRC_RE][e], p.src_steady[e]);
            EXPECT_EQ(o[SDPMINF_SRC_IM][e], 0.0);
            EXPECT_EQ(o[SDPMINF_DBL_RE][e], p.dbl_steady[e]);
            EXPECT_EQ(o[SDPMINF_DBL_IM][e], 0.0);
        }
        for (std::size_t f = 0; f < p.dd_steady.size(); ++f) {
            EXPECT_EQ(o[SDPMINF_DD_RE][f], p.dd_steady[f]);
            EXPECT_EQ(o[SDPMINF_DD_IM][f], 0.0);
        }
    }
}

// A receiving point on a panel's reference point: R = 0 and phi = 0, with no
// division anywhere, so the pair stays finite.
TEST(Routine, CoincidentPointsStayFinite)
{
    std::mt19937_64 rng(5);
    problem p = random_problem(rng, 2, 2, 2, 2, 2, 2);
    // Works because all three grids have 2*2 = 4 points. Pair (q, q) then coincides in both panel
    // sets, which is element q*4 + q: 0, 5, 10 and 15.
    p.xp = p.xd = p.xc, p.yp = p.yd = p.yc, p.zp = p.zd = p.zc;
    p.flow[0] = 2.5, p.flow[1] = 0.7;
    const double K = p.flow[0], M = p.flow[1];
    const outputs o = p.run();
    for (std::size_t q = 0; q < 4; ++q) {
        const std::size_t e = q * 4 + q;
        EXPECT_EQ(o[SDPMINF_SRC_RE][e], p.src_steady[e]);
        EXPECT_EQ(o[SDPMINF_SRC_IM][e], 0.0);
        EXPECT_EQ(o[SDPMINF_DBL_RE][e], p.dbl_steady[e]);
        // At R = 0 the term K*R*dbl_steady vanishes and the phase factor is 1, which leaves only
        // the source term of the doublet. The comparison is exact, so the grouping of the products
        // matters: another order could round differently.
        EXPECT_EQ(o[SDPMINF_DBL_IM][e], p.src_steady[e] * (-(p.nxp[q] * (K * M))));
        EXPECT_EQ(o[SDPMINF_DD_RE][e], p.dd_steady[e]);
        EXPECT_EQ(o[SDPMINF_DD_IM][e], 0.0);
    }
}

// Doublet-only panels are source-and-doublet panels without the source term.
TEST(Routine, DoubletOnlyPanelEqualsSourceDoubletPanelWithoutNormalX)
{
    std::mt19937_64 rng(17);
    problem p = random_problem(rng, 3, 4, 2, 5, 2, 5);
    // Both panel sets are 2 by 5, so the arrays can be copied across. Clearing nxp below removes
    // the term K*M*nxp*src_steady, the only way src_steady enters the doublet outputs.
    p.xd = p.xp, p.yd = p.yp, p.zd = p.zp, p.dd_steady = p.dbl_steady;
    std::fill(p.nxp.begin(), p.nxp.end(), 0.0);
    const outputs o = p.run();
    for (std::size_t e = 0; e < p.dbl_steady.size(); ++e) {
        EXPECT_EQ(o[SDPMINF_DD_RE][e], o[SDPMINF_DBL_RE][e]);
        EXPECT_EQ(o[SDPMINF_DD_IM][e], o[SDPMINF_DBL_IM][e]);
    }
}

// Non-finite inputs reach exactly the outputs whose formulas take them; every
// other element keeps the bits of a clean call. Outputs are given as bits
// of a mask, by slot.
constexpr unsigned out_bit(int k) { return 1u << k; }
// Builds the mask from sdpminf_output_set, so an output added to a set is picked up here without
// further change.
constexpr unsigned outputs_of(sdpminf_slot_set set)
{
    unsigned m = 0;
    for (int k = 0; k < SDPMINF_OUTPUTS; ++k)
        if (sdpminf_output_set(k) == set)
            m |= out_bit(k);
    return m;
}
// Shifting by the width of the type or more is undefined, so out_bit needs every slot number below
// 32.
static_assert(SDPMINF_OUTPUTS <= 32, "one bit per output");
// DBL is the part of SD_ALL that also takes nxp and dbl_steady; the source outputs do not depend
// on those two.
constexpr unsigned SD_ALL = outputs_of(SDPMINF_SOURCE_DOUBLET),
                   DD = outputs_of(SDPMINF_DOUBLET_ONLY),
                   DBL = out_bit(SDPMINF_DBL_RE) | out_bit(SDPMINF_DBL_IM);

struct nonfinite_case {
    const char *name;
    // Applied to a copy of the clean problem. It may change values but not counts, because the
    // test takes its loop bounds from the clean problem.
    std::function<void(problem &)> spoil;
    // Which outputs of pair (q, t) of each panel set turn non-finite (a mask
    // of out_bit; SD_ALL and DD: every output of the set), the
    // source-and-doublet set first; nan_only: they must be NaN, not just
    // non-finite.
    std::function<unsigned(std::size_t q, std::size_t s)> in_source_doublet;
    std::function<unsigned(std::size_t q, std::size_t t)> in_doublet_only;
    // False where an infinite steady coefficient is multiplied by finite factors: the result may
    // stay infinite, or become NaN when two infinities cancel.
    bool nan_only;
};

void PrintTo(const nonfinite_case &c, std::ostream *os) { *os << c.name; }

class NonFinite : public ::testing::TestWithParam<nonfinite_case> {};

TEST_P(NonFinite, PropagatesOnlyWhereTheFormulasTakeIt)
{
    const nonfinite_case &c = GetParam();
    std::mt19937_64 rng(23);
    // Gives 9 receiving points, 3*4 = 12 source-and-doublet panels and 2*3 = 6 doublet-only
    // panels. The cases below have the row lengths 12 and 6 written into their predicates, so
    // these counts and the cases must change together.
    problem clean = random_problem(rng, 3, 3, 3, 4, 2, 3);
    clean.flow[0] = 1.5, clean.flow[1] = 0.5;
    problem spoiled = clean;
    c.spoil(spoiled);
    const outputs base = clean.run(), got = spoiled.run();
    EXPECT_SAME_BITS(got, spoiled.reference());

    for (const output_field &out : k_output_fields) {
        const std::vector<double> &g = got[out.slot], &b = base[out.slot];
        const std::size_t panels = sz(clean.points(out.set));
        const auto &hits =
            out.set == SDPMINF_SOURCE_DOUBLET ? c.in_source_doublet : c.in_doublet_only;
        for (std::size_t q = 0; q < sz(clean.nq()); ++q)
            for (std::size_t t = 0; t < panels; ++t) {
                const std::size_t i = q * panels + t;
                // Elements outside the mask are compared by bits with the clean run, so a
                // non-finite value leaking into a neighbouring pair, or any slight change there,
                // fails.
                if (hits(q, t) & out_bit(out.slot))
                    EXPECT_TRUE(c.nan_only ? std::isnan(g[i]) : !std::isfinite(g[i]))
                        << out.name << "[" << i << "] = " << g[i];
                else
                    EXPECT_EQ(bits_of(g[i]), bits_of(b[i])) << out.name << "[" << i << "]";
            }
    }
}

const auto none = [](std::size_t, std::size_t) { return 0u; };

// An infinite distance gives an infinite phase, whose cos and sin are NaN; zc = 1e200 gets there
// because its square exceeds the largest double, about 1.8e308. Steady coefficients are spoiled by
// flat index: 13 is point 1, panel 1 (1*12 + 1), and 10 is point 1, panel 4 (1*6 + 4). An infinite
// src_steady also reaches the doublet outputs, through the normal's x component.
INSTANTIATE_TEST_SUITE_P(
    Routine, NonFinite,
    ::testing::Values(
        nonfinite_case{"receiving_x_nan", [](problem &p) { p.xc[4] = k_nan; },
                       [](std::size_t q, std::size_t) { return q == 4 ? SD_ALL : 0u; },
                       [](std::size_t q, std::size_t) { return q == 4 ? DD : 0u; }, true},
        nonfinite_case{"receiving_z_overflows_distance", [](problem &p) { p.zc[1] = 1e200; },
                       [](std::size_t q, std::size_t) { return q == 1 ? SD_ALL : 0u; },
                       [](std::size_t q, std::size_t) { return q == 1 ? DD : 0u; }, true},
        nonfinite_case{"panel_y_inf", [](problem &p) { p.yp[2] = k_inf; },
                       [](std::size_t, std::size_t s) { return s == 2 ? SD_ALL : 0u; }, none, true},
        nonfinite_case{"doublet_panel_z_minus_inf", [](problem &p) { p.zd[5] = -k_inf; }, none,
                       [](std::size_t, std::size_t f) { return f == 5 ? DD : 0u; }, true},
        nonfinite_case{"normal_x_nan", [](problem &p) { p.nxp[3] = k_nan; },
                       [](std::size_t, std::size_t s) { return s == 3 ? DBL : 0u; }, none, true},
        nonfinite_case{"src_steady_inf", [](problem &p) { p.src_steady[13] = k_inf; },
                       [](std::size_t q, std::size_t s) { return q * 12 + s == 13 ? SD_ALL : 0u; },
                       none, false},
        nonfinite_case{"dbl_steady_nan", [](problem &p) { p.dbl_steady[7] = k_nan; },
                       [](std::size_t q, std::size_t s) { return q * 12 + s == 7 ? DBL : 0u; },
                       none, true},
        nonfinite_case{"dd_steady_minus_inf", [](problem &p) { p.dd_steady[10] = -k_inf; }, none,
                       [](std::size_t q, std::size_t f) { return q * 6 + f == 10 ? DD : 0u; },
                       false},
        nonfinite_case{"wavenumber_nan", [](problem &p) { p.flow[0] = k_nan; },
                       [](std::size_t, std::size_t) { return unsigned{SD_ALL}; },
                       [](std::size_t, std::size_t) { return unsigned{DD}; }, true},
        nonfinite_case{"mach_inf", [](problem &p) { p.flow[1] = k_inf; },
                       [](std::size_t, std::size_t) { return unsigned{SD_ALL}; },
                       [](std::size_t, std::size_t) { return unsigned{DD}; }, true}),
    [](const auto &test) { return std::string(test.param.name); });

} // namespace
