// Every compiled target against the plain evaluation of the formulas, bit for
// bit: vector body and partial blocks, any alignment of every array, lanes
// that need the exact reduction beside lanes that do not, and non-finite
// lanes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>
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
    placed(const std::vector<double> &v, std::size_t off)
        : buf(v.size() + off + k_guard, k_unwritten), offset(off), n(v.size())
    {
        std::copy(v.begin(), v.end(), buf.begin() + static_cast<std::ptrdiff_t>(off));
    }
    placed(std::size_t size, std::size_t off)
        : buf(size + off + k_guard, k_unwritten), offset(off), n(size)
    {
    }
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
outputs run_on(const problem &p, target_id t, std::mt19937_64 &rng)
{
    std::uniform_int_distribution<std::size_t> off(0, 7);
    placed in[] = {{p.xc, off(rng)},       {p.yc, off(rng)},         {p.zc, off(rng)},
                   {p.xp, off(rng)},       {p.yp, off(rng)},         {p.zp, off(rng)},
                   {p.nxp, off(rng)},      {p.xd, off(rng)},         {p.yd, off(rng)},
                   {p.zd, off(rng)},       {p.src_steady, off(rng)}, {p.dbl_steady, off(rng)},
                   {p.dd_steady, off(rng)}};
    const auto na = static_cast<std::size_t>(p.nq() * p.na()),
               nb = static_cast<std::size_t>(p.nq() * p.nb());
    placed out[] = {{na, off(rng)}, {na, off(rng)}, {na, off(rng)},
                    {na, off(rng)}, {nb, off(rng)}, {nb, off(rng)}};
    const double *in_ptrs[13];
    for (int k = 0; k < 13; ++k)
        in_ptrs[k] = in[k].data();
    double *const out_ptrs[6] = {out[0].data(), out[1].data(), out[2].data(),
                                 out[3].data(), out[4].data(), out[5].data()};
    const sdpminf::call_args a = make_args(in_ptrs, p.flow[0], p.flow[1], p.mc, p.nc, p.na(),
                                           p.nb(), out_ptrs);
    t->run(a);
    for (const placed &x : in)
        EXPECT_TRUE(x.guards_intact());
    for (const placed &x : out)
        EXPECT_TRUE(x.guards_intact()) << "an output was written outside its matrix";
    outputs r(p.nq() * p.na(), p.nq() * p.nb());
    for (int k = 0; k < 6; ++k)
        std::copy_n(out[k].contents().begin(), out[k].n, (r.*k_output_fields[k].member).begin());
    return r;
}

// Random problems: odd sizes so rows end in partial blocks, some receiving
// points far enough away that their phases take the exact reduction, the odd
// NaN and infinity.
problem mixed_problem(std::mt19937_64 &rng)
{
    std::uniform_int_distribution<int> size(1, 13);
    int n[6];
    for (int &x : n)
        x = size(rng);
    problem p = random_problem(rng, n[0], n[1], n[2], n[3], n[4], n[5], 0.0, 0.0);
    std::uniform_real_distribution<double> k(-8.0, 8.0), m(-0.2, 1.2), u(0.0, 1.0);
    p.flow[0] = k(rng), p.flow[1] = m(rng);
    for (std::size_t q = 0; q < p.xc.size(); ++q)
        if (u(rng) < 0.3)
            p.xc[q] *= std::ldexp(1.0, std::uniform_int_distribution<int>(17, 60)(rng));
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               1e300,
                               -0.0,
                               4.9e-324};
    for (auto *v : {&p.xp, &p.zd, &p.src_steady, &p.dbl_steady, &p.dd_steady, &p.nxp})
        for (double &x : *v)
            if (u(rng) < 0.02)
                x = specials[std::uniform_int_distribution<int>(0, 5)(rng)];
    return p;
}

// Rows long enough for many full blocks; run at many head alignments.
problem long_rows_problem(std::mt19937_64 &rng)
{
    return random_problem(rng, 3, 2, 7, 29, 5, 23, 3.25, 0.7);
}

// How the problems of one test are made: `problems` of them from `make`,
// each run `runs` times at fresh alignments.
struct problem_kind {
    const char *name;
    problem (*make)(std::mt19937_64 &);
    int problems, runs;
    bool seed_per_target; // else one seed for every target
    std::uint64_t seed;
};

void PrintTo(const problem_kind &k, std::ostream *os) { *os << k.name; }

const problem_kind k_problem_kinds[] = {
    {"Mixed", mixed_problem, 40, 2, true, 1000},
    {"LongRows", long_rows_problem, 1, 8, false, 77},
};

class Targets : public ::testing::TestWithParam<std::tuple<target_id, problem_kind>> {
  protected:
    void SetUp() override
    {
        if (!std::get<0>(GetParam())->supported())
            GTEST_SKIP() << "this CPU cannot run " << std::get<0>(GetParam())->name;
    }
};

TEST_P(Targets, MatchScalarFormulasBitForBit)
{
    const auto &[target, kind] = GetParam();
    std::mt19937_64 rng(kind.seed + (kind.seed_per_target ? static_cast<std::uint64_t>(
                                                                target - sdpminf::targets().data())
                                                          : 0));
    for (int c = 0; c < kind.problems; ++c) {
        const problem p = kind.make(rng);
        const outputs want = p.reference();
        for (int r = 0; r < kind.runs; ++r)
            EXPECT_SAME_BITS(run_on(p, target, rng), want) << "problem " << c << ", run " << r;
    }
}

std::vector<target_id> all_targets()
{
    std::vector<target_id> v;
    for (const sdpminf::target_info &t : sdpminf::targets())
        v.push_back(&t);
    return v;
}

INSTANTIATE_TEST_SUITE_P(All, Targets,
                         ::testing::Combine(::testing::ValuesIn(all_targets()),
                                            ::testing::ValuesIn(k_problem_kinds)),
                         [](const auto &test) {
                             return std::string(std::get<0>(test.param)->name) + "_" +
                                    std::get<1>(test.param).name;
                         });

// The dispatch against checks of its own: the compiler runtime's
// (__builtin_cpu_supports, which, like the dispatch, counts a feature only
// when the OS saves its registers: libgcc and compiler-rt read XCR0 too) and,
// on Linux, the kernel's flags in /proc/cpuinfo (it lists only features whose
// state it saves). The best of them must be chosen, and every target must be
// supported exactly when they say so.
TEST(Dispatch, AgreesWithTheCpuFeaturesTheSystemReports)
{
    const target_id t = &sdpminf::active_target();
    EXPECT_EQ(&sdpminf::active_target(), t) << "the choice is made once";
    const auto supported = [](const char *name) {
        const target_id x = sdpminf::find_target(name);
        return x != nullptr && x->supported();
    };
#if defined(__x86_64__)
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f");
    EXPECT_EQ(std::string(t->name), avx512 ? "avx512" : avx2 ? "avx2" : "sse2");
    EXPECT_TRUE(supported("scalar"));
    EXPECT_TRUE(supported("sse2"));
    EXPECT_EQ(supported("avx2"), avx2);
    EXPECT_EQ(supported("avx512"), avx512);
    EXPECT_EQ(sdpminf::find_target("neon"), nullptr);
#if defined(__linux__)
    if (std::FILE *f = std::fopen("/proc/cpuinfo", "r")) {
        std::string flags;
        char line[8192];
        while (flags.empty() && std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "flags", 5) == 0)
                flags.assign(line).push_back(' ');
        std::fclose(f);
        // Each flag stands between spaces (the line's end made one above).
        for (char &ch : flags)
            if (ch == '\n' || ch == '\t')
                ch = ' ';
        const auto has = [&](const char *name) {
            std::string word(" ");
            word.append(name).push_back(' ');
            return flags.find(word) != std::string::npos;
        };
        if (!flags.empty()) {
            EXPECT_EQ(has("avx2") && has("fma"), avx2)
                << "/proc/cpuinfo and the compiler runtime disagree";
            EXPECT_EQ(has("avx512f") && has("avx2") && has("fma"), avx512)
                << "/proc/cpuinfo and the compiler runtime disagree";
        }
    }
#endif
#elif defined(__aarch64__)
    EXPECT_EQ(std::string(t->name), "neon");
    EXPECT_TRUE(supported("scalar"));
    for (const char *x : {"sse2", "avx2", "avx512"})
        EXPECT_EQ(sdpminf::find_target(x), nullptr) << x;
#else
    EXPECT_EQ(std::string(t->name), "scalar");
#endif
}

} // namespace
