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
#include <sstream>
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
    std::vector<placed> in, out;
    for (const input_field &f : k_input_fields)
        in.emplace_back(p.*f.member, off(rng));
    for (int k = 0; k < SDPMINF_OUTPUTS; ++k)
        out.emplace_back(sz(sdpminf_output_size(k, p.nq(), p.na(), p.nb())), off(rng));
    double *out_ptrs[SDPMINF_OUTPUTS];
    for (int k = 0; k < SDPMINF_OUTPUTS; ++k)
        out_ptrs[k] = out[sz(k)].data();
    sdpminf_slots s = p.slots(out_ptrs);
    for (int k = 0; k < SDPMINF_INPUTS; ++k)
        s.in[k] = in[sz(k)].data();
    const sdpminf::call_args a = sdpminf::routine_args(s);
    t->run(a);
    for (const placed &x : in)
        EXPECT_TRUE(x.guards_intact());
    for (const placed &x : out)
        EXPECT_TRUE(x.guards_intact()) << "an output was written outside its matrix";
    outputs r(p);
    for (int k = 0; k < SDPMINF_OUTPUTS; ++k)
        std::copy_n(out[sz(k)].contents().begin(), out[sz(k)].n, r[k].begin());
    return r;
}

// Random problems: odd sizes so rows end in partial blocks, some receiving
// points far enough away that their phases take the exact reduction, the odd
// NaN and infinity.
problem mixed_problem(std::mt19937_64 &rng)
{
    std::uniform_int_distribution<int> size(1, 13);
    int n[SDPMINF_COUNTS];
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

// The build's list of targets (targets.inc, written by CMake), best first.
struct listed_target {
    const char *name;
    int lanes;
    const char *features; // CPU features beyond the baseline, as /proc/cpuinfo names them
};
constexpr listed_target k_listed_targets[] = {
#define SDPMINF_TARGET(t, n, f) {#t, n, f},
#include "targets.inc"
#undef SDPMINF_TARGET
};

// The table of targets is the build's list in its order, and each kernel's
// vectors hold the pairs the list says: a kernel compiled with a narrower
// vector than its flags allow still gives the right bits, only slower.
TEST(Dispatch, TableIsTheBuildsListWithTheLanesOfEachKernel)
{
    const auto table = sdpminf::targets();
    ASSERT_EQ(table.size(), std::size(k_listed_targets));
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_STREQ(table[i].name, k_listed_targets[i].name) << "at " << i;
        EXPECT_EQ(table[i].lanes, k_listed_targets[i].lanes)
            << "the kernel of " << table[i].name << " holds " << table[i].lanes
            << " pairs per vector, the build's list says " << k_listed_targets[i].lanes;
    }
    EXPECT_EQ(sdpminf::find_target("no such target"), nullptr);
}

// The words of the "flags" line of /proc/cpuinfo, each between spaces; empty
// where there is none. The Linux kernel lists only features whose register
// state it saves.
std::string cpuinfo_flags()
{
    std::string flags;
#if defined(__linux__)
    if (std::FILE *f = std::fopen("/proc/cpuinfo", "r")) {
        char line[8192];
        while (flags.empty() && std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "flags", 5) == 0)
                flags.assign(line).push_back(' ');
        std::fclose(f);
        for (char &ch : flags)
            if (ch == '\n' || ch == '\t' || ch == ':')
                ch = ' ';
    }
#endif
    return flags;
}

// The dispatch against checks of its own: every listed target is supported
// exactly when the system reports each of its features, and the best of
// them is chosen. On x86-64 the compiler runtime (__builtin_cpu_supports,
// which, like the dispatch, counts a feature only when the OS saves its
// registers: libgcc and compiler-rt read XCR0 too) must agree with
// /proc/cpuinfo, and stands in for it where there is none.
TEST(Dispatch, AgreesWithTheCpuFeaturesTheSystemReports)
{
    const target_id t = &sdpminf::active_target();
    EXPECT_EQ(&sdpminf::active_target(), t) << "the choice is made once";
    const std::string flags = cpuinfo_flags();
    const auto listed = [&](const std::string &name) {
        return flags.find(" " + name + " ") != std::string::npos;
    };
#if defined(__x86_64__)
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2");
    const bool avx512f = __builtin_cpu_supports("avx512f");
    const bool fma = __builtin_cpu_supports("fma");
    if (!flags.empty()) {
        EXPECT_EQ(listed("avx2"), avx2) << "/proc/cpuinfo and the compiler runtime disagree";
        EXPECT_EQ(listed("avx512f"), avx512f) << "/proc/cpuinfo and the compiler runtime disagree";
        EXPECT_EQ(listed("fma"), fma) << "/proc/cpuinfo and the compiler runtime disagree";
    }
#endif
    const auto has = [&](const std::string &feature) {
#if defined(__x86_64__)
        if (flags.empty() && feature == "avx2")
            return avx2;
        if (flags.empty() && feature == "avx512f")
            return avx512f;
        if (flags.empty() && feature == "fma")
            return fma;
#endif
        EXPECT_FALSE(flags.empty()) << "no way to tell whether this CPU has " << feature;
        return listed(feature);
    };
    const listed_target *best = nullptr;
    for (const listed_target &l : k_listed_targets) {
        bool runs = true;
        std::istringstream features(l.features);
        for (std::string feature; features >> feature;)
            runs = has(feature) && runs;
        const target_id x = sdpminf::find_target(l.name);
        ASSERT_NE(x, nullptr) << l.name;
        EXPECT_EQ(x->supported(), runs) << l.name << " needs \"" << l.features << "\"";
        if (runs && !best)
            best = &l;
    }
    ASSERT_NE(best, nullptr) << "the last target must run anywhere";
    EXPECT_STREQ(t->name, best->name);
}

} // namespace
