// The library's cos and sin against MPFR: every result must be the correctly
// rounded one, bit for bit. Special values, a dense sweep over a few periods,
// random arguments across all exponents, huge and tiny arguments, the doubles
// nearest to multiples of pi/2, where the reduction is hardest, arguments
// whose values lie closest to a rounding boundary (where the fast path must
// hand over to the accurate one), and the accurate path on its own. Every
// compiled target reproduces the scalar bits on the same arguments.
#include <gtest/gtest.h>

#include <mpfr.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dispatch.h"
#include "pi_multiples.h"
#include "problem.h"
#include "sincos.h"

using namespace sdpminf_test;

namespace {

// cos or sin of x correctly rounded to double, by MPFR.
class cr_reference {
  public:
    cr_reference() { mpfr_inits2(53, x_, y_, static_cast<mpfr_ptr>(nullptr)); }
    ~cr_reference() { mpfr_clears(x_, y_, static_cast<mpfr_ptr>(nullptr)); }
    double operator()(double x, bool is_sin)
    {
        mpfr_set_d(x_, x, MPFR_RNDN);
        if (is_sin)
            mpfr_sin(y_, x_, MPFR_RNDN);
        else
            mpfr_cos(y_, x_, MPFR_RNDN);
        return mpfr_get_d(y_, MPFR_RNDN);
    }

  private:
    mpfr_t x_, y_;
};

// How many of xs are not correctly rounded, by phase_sincos or, with
// accurate, by the accurate path alone; the first few reported. Also counts
// the arguments whose fast path hands over to the accurate path.
void expect_correctly_rounded(const char *what, const std::vector<double> &xs,
                              bool accurate = false)
{
    cr_reference ref;
    long wrong = 0, handed_over = 0;
    for (double x : xs) {
        double c, s;
        if (accurate)
            sdpminf::sincos_detail::sincos_accurate(x, c, s);
        else
            sdpminf::phase_sincos(x, c, s);
        std::uint64_t fail;
        double fc, fs;
        sdpminf::sincos_detail::sincos_from_reduced(x, sdpminf::sincos_detail::reduce_fast(x), fc,
                                                    fs, fail);
        handed_over += fail != 0;
        const double rc = ref(x, false), rs = ref(x, true);
        if (bits_of(c) != bits_of(rc) || bits_of(s) != bits_of(rs)) {
            if (std::isnan(c) && std::isnan(rc) && std::isnan(s) && std::isnan(rs))
                continue;
            if (++wrong <= 5)
                ADD_FAILURE() << what << ": x = " << std::hexfloat << x << ": cos " << c
                              << " (MPFR " << rc << "), sin " << s << " (MPFR " << rs << ")";
        }
    }
    std::printf("%-32s %9zu args%s: %ld not correctly rounded, %ld handed to the accurate path\n",
                what, xs.size(), accurate ? " (accurate path)" : "", wrong, handed_over);
    EXPECT_EQ(wrong, 0) << what;
}

// Each compiled target computes the phases xs and must reproduce the scalar
// cos and sin bit for bit. A phase x reaches the kernel as phi = (-K)*R with
// M = 0 and R the distance of a panel on the x axis: x = 2^k * (x 2^-k), with
// R = |x| 2^-k in [2^-256, 2^256] (where the distance is exact; k >= -1024
// keeps 2^k a double) and
// K = -+2^k. One call per power k, with a row of panels per call.
void expect_targets_agree(const std::vector<double> &xs)
{
    std::map<std::pair<int, bool>, std::vector<double>> groups;
    for (double x : xs)
        if (std::isfinite(x) && x != 0.0)
            groups[{std::max(static_cast<int>(std::floor(std::ilogb(x) / 256.0)) * 256, -1024),
                    x < 0}]
                .push_back(x);
    for (const auto &[key, group] : groups) {
        const auto [k, negative] = key;
        problem p;
        p.mc = 1, p.nc = 1, p.mp = 1, p.np = static_cast<int>(group.size()), p.md = 0, p.nd = 0;
        p.resize();
        for (std::size_t s = 0; s < group.size(); ++s)
            p.xp[s] = -std::ldexp(std::fabs(group[s]), -k), p.src_steady[s] = 1.0;
        const double K = negative ? std::ldexp(1.0, k) : -std::ldexp(1.0, k);
        for (const sdpminf::target_info &t : sdpminf::targets()) {
            if (!t.supported())
                continue;
            outputs o(p);
            p.flow[0] = K, p.flow[1] = 0.0;
            const sdpminf::call_args a = make_args(p, o);
            t.run(a);
            int bad = 0;
            for (std::size_t s = 0; s < group.size() && bad < 5; ++s) {
                double c, sn;
                sdpminf::phase_sincos(group[s], c, sn);
                if (bits_of(c) != bits_of(o[SDPMINF_SRC_RE][s]) ||
                    bits_of(sn) != bits_of(o[SDPMINF_SRC_IM][s])) {
                    ++bad;
                    ADD_FAILURE() << t.name << " differs at phi = " << std::hexfloat << group[s];
                }
            }
        }
    }
}

// zero, infinities and NaN are exact or NaN, whatever the rounding of others.
TEST(SinCos, ZeroInfinityAndNaN)
{
    const double inf = std::numeric_limits<double>::infinity();
    for (double x : {inf, -inf, std::numeric_limits<double>::quiet_NaN()}) {
        double c, s;
        sdpminf::phase_sincos(x, c, s);
        EXPECT_TRUE(std::isnan(c) && std::isnan(s)) << x;
    }
    for (double z : {0.0, -0.0}) {
        double c, s;
        sdpminf::phase_sincos(z, c, s);
        EXPECT_EQ(c, 1.0);
        EXPECT_EQ(bits_of(s), bits_of(z)) << "sin keeps the sign of zero";
    }
}

std::vector<double> special_values()
{
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> xs;
    const double lim = sdpminf::sincos_detail::fast_limit;
    for (double v : {4.9e-324,
                     2.2250738585072014e-308,
                     2.2250738585072009e-308,
                     1e-300,
                     1e-20,
                     0x1p-27,
                     0x1p-26,
                     0.5,
                     0.78539816339744828,
                     0.78539816339744839,
                     1.0,
                     1.5707963267948966,
                     3.1415926535897931,
                     4.7123889803846897,
                     6.2831853071795862,
                     100.0,
                     1e5,
                     lim,
                     std::nextafter(lim, 0.0),
                     std::nextafter(lim, inf),
                     0x1p30,
                     0x1p52,
                     0x1p53,
                     1e22,
                     0x1p100,
                     1e300,
                     std::numeric_limits<double>::max()})
        for (double sgn : {1.0, -1.0})
            xs.push_back(sgn * v);
    return xs;
}

std::vector<double> dense_sweep()
{
    std::vector<double> xs;
    const double span = 8 * 3.141592653589793;
    const int n = 200000;
    for (int i = 0; i <= n; ++i)
        xs.push_back(-span / 2 + span * i / n);
    return xs;
}

std::vector<double> random_bits(std::mt19937_64 &rng)
{
    std::vector<double> xs;
    while (xs.size() < 200000) {
        const double x = from_bits(rng());
        if (std::isfinite(x))
            xs.push_back(x);
    }
    return xs;
}

std::vector<double> random_bits()
{
    std::mt19937_64 rng(31337);
    return random_bits(rng);
}

// The phases real problems have; drawn after random_bits() from its generator.
std::vector<double> random_moderate()
{
    std::mt19937_64 rng(31337);
    random_bits(rng);
    std::vector<double> ys;
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int i = 0; i < 100000; ++i)
        ys.push_back(u(rng) * std::ldexp(1.0, static_cast<int>(rng() % 24)));
    return ys;
}

std::vector<double> huge()
{
    std::mt19937_64 rng(99);
    std::vector<double> xs;
    for (int i = 0; i < 50000; ++i) {
        const int e = 20 + static_cast<int>(rng() % 1004);
        xs.push_back(std::ldexp(1.0 + static_cast<double>(rng() >> 12) * 0x1p-52, e));
    }
    return xs;
}

// Subnormal and tiny arguments, where the error of r*r underflows: 64 of
// every binade from 2^-1074 to 2^-400. The AVX targets form that error by a
// fused multiply-subtract, the others by Dekker's method: the bits must agree.
std::vector<double> tiny()
{
    std::mt19937_64 rng(7);
    std::vector<double> xs;
    for (int e = -1074; e <= -400; ++e)
        for (int i = 0; i < 32; ++i)
            for (double sgn : {1.0, -1.0})
                xs.push_back(sgn * std::ldexp(1.0 + static_cast<double>(rng() >> 12) * 0x1p-52, e));
    return xs;
}

// The doubles nearest to k*pi/2 and their neighbours: for every k up to 2^16,
// and for k spread over every exponent up to the largest double. Includes the
// classic worst case 6381956970095103 * 2^797, which is 2^-61 from a multiple
// of pi/2.
std::vector<double> near_multiples_of_half_pi()
{
    mpfr_t pio2, y;
    mpfr_init2(pio2, 2400);
    mpfr_init2(y, 2400);
    mpfr_const_pi(pio2, MPFR_RNDN);
    mpfr_div_2ui(pio2, pio2, 1, MPFR_RNDN);
    std::vector<double> xs;
    const auto add_near = [&](double k) {
        mpfr_mul_d(y, pio2, k, MPFR_RNDN);
        const double x = mpfr_get_d(y, MPFR_RNDN);
        if (!std::isfinite(x))
            return;
        double lo = x, hi = x;
        xs.push_back(x);
        for (int i = 0; i < 2; ++i) {
            lo = std::nextafter(lo, 0.0), hi = std::nextafter(hi, HUGE_VAL);
            xs.push_back(lo), xs.push_back(hi);
        }
    };
    for (int k = 1; k <= 65536; ++k)
        add_near(k);
    std::mt19937_64 rng(5);
    for (int e = 1; e < 1024; ++e)
        for (int i = 0; i < 8; ++i)
            add_near(std::floor(std::ldexp(1.0 + static_cast<double>(rng() >> 12) * 0x1p-52, e)));
    xs.push_back(std::ldexp(6381956970095103.0, 797));
    mpfr_clear(pio2);
    mpfr_clear(y);
    std::vector<double> both;
    for (double x : xs)
        both.push_back(x), both.push_back(-x);
    return both;
}

// The doubles nearest to a multiple of pi/2 in every binade from 2^0 to
// 2^1023, by the continued fraction of a = (pi/2) / ulp: each convergent
// p/q (and its multiples that stay in the binade) gives the double p*ulp
// within q*|p/q - a|*ulp of q*pi/2, the closest there are. With their
// neighbours and both signs.
std::vector<double> continued_fraction_cases()
{
    std::vector<double> xs;
    for (int e = 0; e <= 1023; ++e)
        near_multiples_of_pi(e, 1, 16, [&](double x) {
            xs.push_back(x);
            xs.push_back(std::nextafter(x, 0.0));
            xs.push_back(std::nextafter(x, HUGE_VAL));
        });
    std::vector<double> both;
    for (double x : xs)
        if (std::isfinite(x))
            both.push_back(x), both.push_back(-x);
    return both;
}

// A set of arguments: every one within 1 ulp, and every compiled target
// reproducing the scalar bits on all of them, or on the first and last
// 20,000 of a set larger than 50,000.
struct argument_set {
    const char *name, *description;
    std::vector<double> (*make)();
};

void PrintTo(const argument_set &a, std::ostream *os) { *os << a.name; }

const argument_set k_argument_sets[] = {
    {"SpecialValues", "special values", special_values},
    {"DenseSweepOverFourPeriods", "dense sweep [-4pi, 4pi]", dense_sweep},
    {"RandomBitsAllExponents", "random bits, all exponents", random_bits},
    {"RandomModerate", "random, |x| < 2^23", random_moderate},
    {"HugeArguments", "huge, 2^20 .. 2^1024", huge},
    {"TinyArguments", "tiny, 2^-1074 .. 2^-400", tiny},
    {"NearMultiplesOfHalfPi", "near multiples of pi/2", near_multiples_of_half_pi},
    {"ContinuedFractionHardCases", "nearest to k*pi/2, each binade", continued_fraction_cases},
};

class Arguments : public ::testing::TestWithParam<argument_set> {};

TEST_P(Arguments, CorrectlyRoundedAndEveryTargetAgrees)
{
    const std::vector<double> xs = GetParam().make();
    expect_correctly_rounded(GetParam().description, xs);
    expect_correctly_rounded(GetParam().description, xs, true);
    constexpr std::size_t all_up_to = 50000, ends = 20000;
    if (xs.size() <= all_up_to) {
        expect_targets_agree(xs);
    } else {
        expect_targets_agree(std::vector<double>(xs.begin(), xs.begin() + ends));
        expect_targets_agree(std::vector<double>(xs.end() - ends, xs.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(SinCos, Arguments, ::testing::ValuesIn(k_argument_sets),
                         [](const auto &test) { return std::string(test.param.name); });

// Hard cases, each at both signs: the largest errors of the library's cos and
// sin before they were correctly rounded (up to 0.88 ulp), and arguments
// whose cos or sin lies closest to the midpoint between two doubles, from
// tools/sincos_evidence.cpp's searches (with the distance to the midpoint,
// in ulp), where the rounding test must hand over to the accurate path.
constexpr double k_hard_cases[] = {
    // the largest errors of the earlier cos and sin
    -0x1.762cee3d2d862p+18,
    0x1.af3a614e399aap+17,
    0x1.8e9da2d63bc36p+23,
    0x1.1ebb75d1ac01p+20,
    0x1.7a122df70f123p+26,
    -0x1.ae2a2563765d4p+14,
    0x1.e78216c461f5dp+30,
    0x1.a51f5d90ebd37p+45,
    -0x1.4aba049727b77p+19,
    // near a midpoint: cos 8.8e-10 ulp, sin 4.0e-9, sin 7.0e-9, cos 1.2e-8, sin 1.2e-8
    0x1.2d97c7f3097fcp+1,
    0x1.bbbffd87d3f24p+8,
    0x1.5fdbbe9ba2da1p+2,
    0x1.c850fb31f6224p+8,
    0x1.c51399cc19082p+14,
    // near a midpoint, from the random search: cos 2.5e-9 ulp, sin 6.6e-9
    0x1.26589dcca39c8p+14,
    0x1.d016ff01030bdp-12,
    // the double closest to a multiple of pi/2
    0x1.6ac5b262ca1ffp+849,
    // from the published lists of the hardest-to-round arguments of sin and cos
    // (V. Lefevre's testlibm data, 2020-11-27): those whose sin or cos came
    // closest to a midpoint in tools/sincos_evidence.cpp's run over the lists
    0x1.598bae9e632f6p-7,
    0x1.1c63df63d59dp-2,
    0x1.c1c27d6b9a3a1p+5,
    0x1.514e2bafe01d2p+10,
    0x1.1fa4f6c3eb138p+10,
    0x1.34ec2f9fc9cp+1,
    0x1.d98c4c612718dp-1,
};

TEST(SinCos, HardCases)
{
    std::vector<double> xs;
    for (double x : k_hard_cases)
        xs.push_back(x), xs.push_back(-x);
    expect_correctly_rounded("hard cases", xs);
    expect_correctly_rounded("hard cases", xs, true);
    expect_targets_agree(xs);
}

// docs/contract.md states the guarantee in one sentence, which the tests
// above hold the library to.
TEST(SinCos, ContractSaysCorrectlyRounded)
{
    std::ifstream in(SDPMINF_CONTRACT_MD);
    std::stringstream text;
    text << in.rdbuf();
    const std::string doc = std::regex_replace(text.str(), std::regex("\\s+"), " ");
    EXPECT_NE(doc.find("**cos and sin** (`src/sincos.h`) are correctly rounded: for every double "
                       "phase, each is the double nearest to the exact value."),
              std::string::npos)
        << SDPMINF_CONTRACT_MD << " does not state the guarantee";
}

// sin and cos of x0 + d from those of x0 (by MPFR), with series for d, in
// long double: good to about 2^-62 for |d| <= 2^-8.
class near_reference {
  public:
    explicit near_reference(double x0) : x0_(x0)
    {
        mpfr_t x, s, c;
        mpfr_inits2(128, x, s, c, static_cast<mpfr_ptr>(nullptr));
        mpfr_set_d(x, x0, MPFR_RNDN);
        mpfr_sin_cos(s, c, x, MPFR_RNDN);
        s0_ = mpfr_get_ld(s, MPFR_RNDN);
        c0_ = mpfr_get_ld(c, MPFR_RNDN);
        mpfr_clears(x, s, c, static_cast<mpfr_ptr>(nullptr));
    }

    void at(double x, long double &c, long double &s) const
    {
        const long double d = x - x0_; // exact: x is within a factor 2 of x0
        const long double d2 = d * d;
        const long double sd = d * (1 - d2 / 6 * (1 - d2 / 20 * (1 - d2 / 42)));
        const long double cd = 1 - d2 / 2 * (1 - d2 / 12 * (1 - d2 / 30));
        s = s0_ * cd + c0_ * sd;
        c = c0_ * cd - s0_ * sd;
    }

  private:
    double x0_;
    long double s0_, c0_;
};

// Where the fast path's polynomial has most to do: runs of consecutive
// doubles whose reduced argument r = x - n*pi/2 has |r| in [0.72, pi/4], at
// random n, both sides of both parities and both signs of x, in every binade
// from 2^-1 to 2^30 (to 2^20 the fast path's, beyond it the accurate one's).
// MPFR at every point would take minutes: a long double reference, within
// 0.002 ulp, screens them. A result within k_screen = 0.49 ulp of it is
// within 0.5 ulp of the exact value, so correctly rounded; the others are
// measured with MPFR. SDPMINF_SINCOS_SEARCH=k searches k times as many runs,
// SDPMINF_SINCOS_SEED=s other ones.
TEST(SinCos, DenseSearchNearQuarterPi)
{
    if constexpr (std::numeric_limits<long double>::digits < 64)
        GTEST_SKIP() << "long double is too narrow to screen with";
    constexpr double k_screen = 0.49, k_band = 0.72, pi = 3.141592653589793;
    constexpr int k_run = 4096;
    const char *deeper = std::getenv("SDPMINF_SINCOS_SEARCH");
    const char *seed = std::getenv("SDPMINF_SINCOS_SEED");
    const int runs = 1024 * std::max(1, deeper ? std::atoi(deeper) : 1);
    std::vector<int> binades;
    for (int k = -1; k <= 30; ++k) // every binade of the fast reduction, and beyond
        binades.push_back(k);      // while k_run ulps stay below 2^-8
    std::vector<double> screened;
    double worst_estimate = 0;
    long points = 0;
    int searched = 0; // binade 2^0 has no such r
    for (int k : binades) {
        std::mt19937_64 rng(static_cast<unsigned>(k + 1000 + 100 * (seed ? std::atoi(seed) : 0)));
        for (int i = 0; i < runs; ++i) {
            // A random double of the binade with |r| in the band, or none.
            double x0 = 0;
            for (int tries = 0; tries < 10000 && x0 == 0; ++tries) {
                const double x = std::ldexp(1.0 + static_cast<double>(rng() >> 12) * 0x1p-52, k);
                const double r = std::fabs(x - std::nearbyint(x * (2 / pi)) * (pi / 2));
                if (r >= k_band && r <= pi / 4)
                    x0 = x;
            }
            if (x0 == 0)
                break;
            searched += i == 0;
            if (rng() & 1)
                x0 = -x0;
            const near_reference ref(x0);
            const double step = std::copysign(std::ldexp(1.0, k - 52), x0);
            for (int j = 0; j < k_run; ++j) {
                const double x = x0 + j * step;
                double c, s;
                long double rc, rs;
                sdpminf::phase_sincos(x, c, s);
                ref.at(x, rc, rs);
                // |cos x| and |sin x| are in [0.5, 1), where an ulp is 2^-53.
                const double e =
                    static_cast<double>(std::max(std::fabs(c - rc), std::fabs(s - rs)) * 0x1p53L);
                worst_estimate = std::max(worst_estimate, e);
                if (e > k_screen)
                    screened.push_back(x);
            }
            points += k_run;
        }
    }
    std::printf("near |r| = pi/4: %ld args in %d binades, %zu above %.2f ulp by the screen "
                "(largest %.3f), measured with MPFR:\n",
                points, searched, screened.size(), k_screen, worst_estimate);
    expect_correctly_rounded("near |r| = pi/4, screened", screened);
    expect_targets_agree(screened);
}

// Dekker's products, as the targets without fused multiply-add form them,
// are exact wherever the kernel uses them, so they equal the fused error of
// the targets with it (here the C library's fma, correctly rounded): square
// for |a| from 2^-485 up, two_prod where the exponents add up to -970 or
// more, down to where the error lies on the subnormal grid.
TEST(SinCos, DekkerProductsAreTheFusedError)
{
    namespace d = sdpminf::sincos_detail;
    static_assert(!sdpminf::fused<double>, "this test is built without fused multiply-add");
    std::mt19937_64 rng(11);
    const auto random_double = [&](int e_lo, int e_hi) {
        const int e = e_lo + static_cast<int>(rng() % static_cast<unsigned>(e_hi - e_lo + 1));
        const double m = 1.0 + static_cast<double>(rng() >> 12) * 0x1p-52;
        return (rng() & 1 ? -1.0 : 1.0) * std::ldexp(m, e);
    };
    int bad = 0;
    for (int i = 0; i < 1000000 && bad < 5; ++i) {
        const double a = random_double(-485, 1);
        double z, zl;
        d::square(a, z, zl);
        if (bits_of(zl) != bits_of(std::fma(a, a, -z)) || bits_of(z) != bits_of(a * a))
            ++bad, ADD_FAILURE() << "square(" << std::hexfloat << a << ")";
        const double b = random_double(-485, 2), c = random_double(-485, 1);
        double p, e;
        d::two_prod(b, c, p, e);
        if (bits_of(e) != bits_of(std::fma(b, c, -p)))
            ++bad, ADD_FAILURE() << "two_prod(" << std::hexfloat << b << ", " << c << ")";
    }
}

// The reduction's third step adds t and -n*pio2_3 with fast_two_sum, which
// needs no ordering where |t| >= |n*pio2_3|; where |t| is smaller, x lies
// within 2^-33.5 of n*pi/2. Every double within 2^-32 of each multiple
// n*pi/2 up to fast_limit, of both signs, is checked against the full
// two_sum: the same h and l, bit for bit. Each window's ends are outside the
// case, so no x of it is missed.
TEST(SinCos, ReductionWithoutOrderingIsExactNextToEveryMultiple)
{
    namespace d = sdpminf::sincos_detail;
    const long double half_pi = 1.5707963267948966192313216916397514L;
    const double n_max = std::nearbyint(d::fast_limit * d::two_over_pi);
    long unordered = 0, checked = 0;
    const auto check = [&](double x, bool inside) {
        double kf, h, l, n;
        d::cody_waite(x, kf, h, l, n);
        const double t = (x - n * d::pio2_1) - n * d::pio2_2, b = -(n * d::pio2_3);
        const bool case_b = std::fabs(t) < std::fabs(b);
        double hs, ls;
        d::two_sum(t, b, hs, ls);
        ++checked;
        unordered += case_b;
        if (!inside && case_b)
            ADD_FAILURE() << "window too narrow at x = " << std::hexfloat << x;
        if (bits_of(h) != bits_of(hs) || bits_of(l) != bits_of(ls))
            ADD_FAILURE() << "inexact at x = " << std::hexfloat << x;
    };
    for (double k = 1; k <= n_max; ++k)
        for (double sign : {1.0, -1.0}) {
            const double x0 = static_cast<double>(sign * k * half_pi);
            const double lo = x0 - 0x1p-32 * sign, hi = x0 + 0x1p-32 * sign;
            if (std::fabs(hi) > d::fast_limit)
                continue;
            const std::uint64_t first = bits_of(lo), last = bits_of(hi);
            for (std::uint64_t b = first; b <= last; ++b)
                check(from_bits(b), b != first && b != last);
            if (::testing::Test::HasFailure())
                return;
        }
    std::printf("%ld arguments next to multiples of pi/2, %ld with |t| < |n*pio2_3|\n", checked,
                unordered);
    EXPECT_GT(unordered, 0);
}

// Beyond 2^30 consecutive doubles are too far apart for runs: a sample of
// random arguments of every binade from 2^31 to 2^1023 whose reduced
// argument is near +-pi/4 (|cos x| and |sin x| both at least sin 0.72, by
// the library's own values), each measured with MPFR: 2048 a binade up to
// 2^63, 64 beyond, times SDPMINF_SINCOS_SEARCH.
TEST(SinCos, LargePhasesNearQuarterPi)
{
    const char *deeper = std::getenv("SDPMINF_SINCOS_SEARCH");
    const char *seed = std::getenv("SDPMINF_SINCOS_SEED");
    const int scale = std::max(1, deeper ? std::atoi(deeper) : 1);
    const double band = std::sin(0.72);
    std::mt19937_64 rng(static_cast<unsigned>(2024 + 100 * (seed ? std::atoi(seed) : 0)));
    std::vector<double> xs;
    for (int k = 31; k <= 1023; ++k) {
        const int want = (k <= 63 ? 2048 : 64) * scale;
        for (int found = 0, tries = 0; found < want && tries < 100 * want; ++tries) {
            const double x = std::ldexp(1.0 + static_cast<double>(rng() >> 12) * 0x1p-52, k);
            double c, s;
            sdpminf::phase_sincos(x, c, s);
            if (std::fabs(c) >= band && std::fabs(s) >= band) {
                xs.push_back(rng() & 1 ? x : -x);
                ++found;
            }
        }
    }
    expect_correctly_rounded("near |r| = pi/4, 2^31 .. 2^1023", xs);
    expect_targets_agree(std::vector<double>(xs.begin(), xs.begin() + 20000));
}

// The constants of the reduction are the bits of pi and 2/pi.
TEST(SinCos, ReductionConstantsAreThoseOfPi)
{
    namespace d = sdpminf::sincos_detail;
    mpfr_t pi, t, u;
    mpfr_inits2(1400, pi, t, u, static_cast<mpfr_ptr>(nullptr));
    mpfr_const_pi(pi, MPFR_RNDN);
    // pio2_1 + pio2_2 + pio2_3 + pio2_4 = pi/2 to within 2^-140.
    mpfr_div_2ui(t, pi, 1, MPFR_RNDN);
    for (double part : {d::pio2_1, d::pio2_2, d::pio2_3, d::pio2_4})
        mpfr_sub_d(t, t, part, MPFR_RNDN);
    mpfr_abs(t, t, MPFR_RNDN);
    EXPECT_LT(mpfr_cmp_d(t, 0x1p-140), 0);
    // pio2_1 and pio2_3 have at most 33 significant bits; pio2_2 is a
    // multiple of 2^-53.
    for (double part : {d::pio2_1, d::pio2_3}) {
        int e;
        const double m = std::frexp(part, &e);
        EXPECT_EQ(std::ldexp(m, 33), std::floor(std::ldexp(m, 33))) << part;
    }
    EXPECT_EQ(std::ldexp(d::pio2_2, 53), std::floor(std::ldexp(d::pio2_2, 53)));
    // two_over_pi is the nearest double.
    mpfr_ui_div(t, 2, pi, MPFR_RNDN);
    EXPECT_EQ(mpfr_get_d(t, MPFR_RNDN), d::two_over_pi);
    // The table holds the fraction bits of 2/pi, 64 at a time.
    EXPECT_EQ(d::two_over_pi_bits[0], 0u);
    for (int w = 1; w < 22; ++w) {
        mpfr_mul_2ui(u, t, 64 * w, MPFR_RNDN); // 2/pi * 2^(64w)
        mpfr_floor(u, u);
        mpfr_div_2ui(u, u, 64, MPFR_RNDN);
        mpfr_frac(u, u, MPFR_RNDN);
        mpfr_mul_2ui(u, u, 64, MPFR_RNDN); // word w
        // Compare exactly through two 32-bit halves.
        mpfr_t half;
        mpfr_init2(half, 1400);
        mpfr_div_2ui(half, u, 32, MPFR_RNDN);
        mpfr_floor(half, half);
        const std::uint64_t top = static_cast<std::uint64_t>(mpfr_get_ui(half, MPFR_RNDN));
        mpfr_mul_2ui(half, half, 32, MPFR_RNDN);
        mpfr_sub(half, u, half, MPFR_RNDN);
        const std::uint64_t bottom = static_cast<std::uint64_t>(mpfr_get_ui(half, MPFR_RNDN));
        mpfr_clear(half);
        EXPECT_EQ(d::two_over_pi_bits[w], (top << 32) | bottom) << "word " << w;
    }
    // The accurate path's fixed-point pi/4 and 1/n! are floor(v * 2^256),
    // four 64-bit words from the least significant.
    mpz_t z, word;
    mpz_inits(z, word, static_cast<mpz_ptr>(nullptr));
    const auto expect_words = [&](const std::uint64_t *have, const std::string &what) {
        for (int i = 0; i < 4; ++i) {
            mpz_fdiv_q_2exp(word, z, 64 * static_cast<unsigned>(i));
            mpz_fdiv_r_2exp(word, word, 64);
            EXPECT_EQ(have[i], static_cast<std::uint64_t>(mpz_get_ui(word)))
                << what << " word " << i;
        }
    };
    mpfr_div_2ui(t, pi, 2, MPFR_RNDN);
    mpfr_mul_2ui(t, t, 256, MPFR_RNDN);
    mpfr_get_z(z, t, MPFR_RNDZ);
    expect_words(d::pio4_fixed, "pi/4");
    for (unsigned n = 2; n <= 45; ++n) {
        mpz_fac_ui(word, n);
        mpz_set_ui(z, 1);
        mpz_mul_2exp(z, z, 256);
        mpz_fdiv_q(z, z, word);
        expect_words(d::inv_factorial + 4 * (n - 2), "1/" + std::to_string(n) + "!");
    }
    mpz_clears(z, word, static_cast<mpz_ptr>(nullptr));
    mpfr_clears(pi, t, u, static_cast<mpfr_ptr>(nullptr));
}

} // namespace
