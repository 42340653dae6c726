// Every compiled target against the plain evaluation of the formulas, bit for
// bit: vector body and partial blocks, any alignment of every array, lanes
// that need the exact reduction beside lanes that do not, non-finite lanes,
// and streaming stores on and off.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "dispatch.h"
#include "problem.h"

using namespace sdpminf_test;
using target_id = const sdpminf::target_info *;

namespace {

// A copy of an array that starts `offset` doubles into its own buffer, with
// sentinels before and after it.
struct placed {
    std::vector<double> buf;
    std::size_t offset, n;
    placed(const std::vector<double> &v, std::size_t off) : buf(v.size() + off + k_guard, k_unwritten), offset(off), n(v.size())
    {
        std::copy(v.begin(), v.end(), buf.begin() + static_cast<std::ptrdiff_t>(off));
    }
    placed(std::size_t size, std::size_t off) : buf(size + off + k_guard, k_unwritten), offset(off), n(size) {}
    double *data() { return buf.data() + offset; }
    std::vector<double> contents() const
    {
        return {buf.begin() + static_cast<std::ptrdiff_t>(offset),
                buf.begin() + static_cast<std::ptrdiff_t>(offset + n)};
    }
    bool guards_intact() const
    {
        for (std::size_t i = 0; i < buf.size(); ++i)
            if ((i < offset || i >= offset + n) && bits_of(buf[i]) != bits_of(k_unwritten))
                return false;
        return true;
    }
};

// Runs p on target t with every array at its own offset; returns the outputs
// laid out as problem::run() does.
outputs run_on(const problem &p, target_id t, std::mt19937_64 &rng, bool stream)
{
    std::uniform_int_distribution<std::size_t> off(0, 7);
    placed in[] = {{p.xc, off(rng)},         {p.yc, off(rng)},         {p.zc, off(rng)},
                   {p.xp, off(rng)},         {p.yp, off(rng)},         {p.zp, off(rng)},
                   {p.nxp, off(rng)},        {p.xd, off(rng)},         {p.yd, off(rng)},
                   {p.zd, off(rng)},         {p.src_steady, off(rng)}, {p.dbl_steady, off(rng)},
                   {p.dd_steady, off(rng)}};
    const auto na = static_cast<std::size_t>(p.nq() * p.na()), nb = static_cast<std::size_t>(p.nq() * p.nb());
    // Streaming needs the outputs of a block aligned alike; give them one
    // offset half of the time.
    const std::size_t common = off(rng);
    const bool alike = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
    const auto o = [&] { return alike ? common : off(rng); };
    placed out[] = {{na, o()}, {na, o()}, {na, o()}, {na, o()}, {nb, o()}, {nb, o()}};
    const double *in_ptrs[13];
    for (int k = 0; k < 13; ++k)
        in_ptrs[k] = in[k].data();
    double *const out_ptrs[6] = {out[0].data(), out[1].data(), out[2].data(),
                                 out[3].data(), out[4].data(), out[5].data()};
    const sdpminf::call_args a = make_args(in_ptrs, p.flow[0], p.flow[1], p.mc, p.nc, p.na(), p.nb(),
                                           out_ptrs, stream ? 0 : no_streaming);
    t->run(a);
    for (const placed &x : in)
        EXPECT_TRUE(x.guards_intact());
    for (const placed &x : out)
        EXPECT_TRUE(x.guards_intact()) << "an output was written outside its matrix";
    outputs r(p.nq() * p.na(), p.nq() * p.nb());
    std::vector<double> *dst[] = {&r.src_re, &r.src_im, &r.dbl_re, &r.dbl_im, &r.dd_re, &r.dd_im};
    for (int k = 0; k < 6; ++k)
        std::copy_n(out[k].contents().begin(), out[k].n, dst[k]->begin());
    return r;
}

void expect_same_bits(const outputs &got, const outputs &want, const std::string &what)
{
    const std::vector<double> *g[] = {&got.src_re, &got.src_im, &got.dbl_re, &got.dbl_im, &got.dd_re, &got.dd_im};
    const std::vector<double> *w[] = {&want.src_re, &want.src_im, &want.dbl_re, &want.dbl_im, &want.dd_re, &want.dd_im};
    const char *names[] = {"src_re", "src_im", "dbl_re", "dbl_im", "dd_re", "dd_im"};
    for (int k = 0; k < 6; ++k) {
        const std::int64_t i = first_bit_difference(*g[k], *w[k]);
        EXPECT_EQ(i, -1) << what << ": " << names[k] << " differs at element " << i;
    }
}

class Targets : public ::testing::TestWithParam<target_id> {
  protected:
    void SetUp() override
    {
        if (!GetParam()->supported())
            GTEST_SKIP() << "this CPU cannot run " << GetParam()->name;
    }
};

// Random problems: odd sizes so rows end in partial blocks, some receiving
// points far enough away that their phases take the exact reduction, the odd
// NaN and infinity.
problem mixed_problem(std::mt19937_64 &rng)
{
    std::uniform_int_distribution<int> size(1, 13);
    problem p;
    p.mc = size(rng), p.nc = size(rng), p.mp = size(rng), p.np = size(rng), p.md = size(rng), p.nd = size(rng);
    p.resize();
    p.fill_random(rng);
    std::uniform_real_distribution<double> k(-8.0, 8.0), m(-0.2, 1.2), u(0.0, 1.0);
    p.flow[0] = k(rng), p.flow[1] = m(rng);
    for (std::size_t q = 0; q < p.xc.size(); ++q)
        if (u(rng) < 0.3)
            p.xc[q] *= std::ldexp(1.0, std::uniform_int_distribution<int>(17, 60)(rng));
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), 1e300, -0.0, 4.9e-324};
    for (auto *v : {&p.xp, &p.zd, &p.src_steady, &p.dbl_steady, &p.dd_steady, &p.nxp})
        for (double &x : *v)
            if (u(rng) < 0.02)
                x = specials[std::uniform_int_distribution<int>(0, 5)(rng)];
    return p;
}

TEST_P(Targets, MatchScalarFormulasBitForBit)
{
    std::mt19937_64 rng(1000 + static_cast<std::uint64_t>(GetParam() - sdpminf::targets().data()));
    for (int c = 0; c < 40; ++c) {
        const problem p = mixed_problem(rng);
        const outputs want = p.reference();
        for (bool stream : {false, true})
            expect_same_bits(run_on(p, GetParam(), rng, stream), want,
                             "case " + std::to_string(c) + (stream ? " streaming" : ""));
    }
}

// Rows long enough for many full blocks, at every head alignment.
TEST_P(Targets, LongRowsMatchScalarFormulasBitForBit)
{
    std::mt19937_64 rng(77);
    problem p;
    p.mc = 3, p.nc = 2, p.mp = 7, p.np = 29, p.md = 5, p.nd = 23;
    p.resize();
    p.fill_random(rng);
    p.flow[0] = 3.25, p.flow[1] = 0.7;
    const outputs want = p.reference();
    for (int r = 0; r < 8; ++r)
        expect_same_bits(run_on(p, GetParam(), rng, r % 2 == 1), want, "run " + std::to_string(r));
}

std::vector<target_id> all_targets()
{
    std::vector<target_id> v;
    for (const sdpminf::target_info &t : sdpminf::targets())
        v.push_back(&t);
    return v;
}

INSTANTIATE_TEST_SUITE_P(All, Targets, ::testing::ValuesIn(all_targets()),
                         [](const auto &info) { return std::string(info.param->name); });

TEST(Dispatch, ChoosesOneSupportedTarget)
{
    const target_id t = &sdpminf::active_target();
    EXPECT_TRUE(t->supported());
    EXPECT_EQ(&sdpminf::active_target(), t);
#if defined(__x86_64__)
    EXPECT_NE(std::string(t->name), "scalar");
#elif defined(__aarch64__)
    EXPECT_EQ(std::string(t->name), "neon");
#endif
}

// The choice is the first supported target of the table, which lists the
// widest first and ends with one that runs anywhere.
TEST(Dispatch, ChoosesTheBestSupportedTarget)
{
    const auto all = sdpminf::targets();
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(all.back().supported());
    for (std::size_t k = 1; k < all.size(); ++k)
        EXPECT_LE(all[k].lanes, all[k - 1].lanes) << all[k].name << " after " << all[k - 1].name;
    for (const sdpminf::target_info &t : all)
        if (t.supported()) {
            EXPECT_EQ(&sdpminf::active_target(), &t) << t.name << " is supported";
            return;
        }
    FAIL() << "no target is supported";
}

} // namespace
