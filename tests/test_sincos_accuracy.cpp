// Accuracy of the library's cos and sin against MPFR, in ulp of the correctly
// rounded result: special values, a dense sweep over a few periods, random
// arguments across all exponents, huge arguments, and the doubles nearest to
// multiples of pi/2, where the reduction is hardest. Every compiled target
// reproduces the scalar bits on the same arguments.
#include <gtest/gtest.h>

#include <mpfr.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dispatch.h"
#include "problem.h"
#include "sincos.h"

using namespace sdpminf_test;

namespace {

constexpr double k_max_ulp = 1.0;

// |got - f(x)| in units of the last place of the correctly rounded f(x).
class ulp_meter {
  public:
    ulp_meter()
    {
        mpfr_inits2(256, x_, y_, d_, static_cast<mpfr_ptr>(nullptr));
    }
    ~ulp_meter() { mpfr_clears(x_, y_, d_, static_cast<mpfr_ptr>(nullptr)); }

    double error(double got, double x, bool is_sin)
    {
        mpfr_set_d(x_, x, MPFR_RNDN);
        if (is_sin)
            mpfr_sin(y_, x_, MPFR_RNDN);
        else
            mpfr_cos(y_, x_, MPFR_RNDN);
        if (mpfr_zero_p(y_))
            return got == 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
        // ulp of the binade of the exact value, at least the subnormal step.
        const long e = std::max<long>(mpfr_get_exp(y_) - 53, -1074);
        mpfr_sub_d(d_, y_, got, MPFR_RNDN);
        mpfr_abs(d_, d_, MPFR_RNDN);
        mpfr_mul_2si(d_, d_, -e, MPFR_RNDN);
        return mpfr_get_d(d_, MPFR_RNDU);
    }

  private:
    mpfr_t x_, y_, d_;
};

struct sweep_result {
    double max_cos = 0, max_sin = 0, worst_cos = 0, worst_sin = 0;
};

sweep_result measure(const std::vector<double> &xs)
{
    ulp_meter m;
    sweep_result r;
    for (double x : xs) {
        double c, s;
        sdpminf::phase_sincos(x, c, s);
        const double ec = m.error(c, x, false), es = m.error(s, x, true);
        if (ec > r.max_cos)
            r.max_cos = ec, r.worst_cos = x;
        if (es > r.max_sin)
            r.max_sin = es, r.worst_sin = x;
    }
    return r;
}

void expect_within_1ulp(const char *what, const std::vector<double> &xs)
{
    const sweep_result r = measure(xs);
    std::printf("%-28s %8zu args: max cos %.3f ulp (x = %a), max sin %.3f ulp (x = %a)\n", what,
                xs.size(), r.max_cos, r.worst_cos, r.max_sin, r.worst_sin);
    EXPECT_LE(r.max_cos, k_max_ulp) << what << ": cos at x = " << std::hexfloat << r.worst_cos;
    EXPECT_LE(r.max_sin, k_max_ulp) << what << ": sin at x = " << std::hexfloat << r.worst_sin;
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
            groups[{std::max(static_cast<int>(std::floor(std::ilogb(x) / 256.0)) * 256, -1024), x < 0}]
                .push_back(x);
    for (const auto &[key, group] : groups) {
        const auto [k, negative] = key;
        problem p;
        p.mc = 1, p.nc = 1, p.mp = 1, p.np = static_cast<int>(group.size()), p.md = 0, p.nd = 0;
        p.resize();
        for (std::size_t s = 0; s < group.size(); ++s)
            p.xp[s] = -std::ldexp(std::fabs(group[s]), -k), p.src_steady[s] = 1.0;
        const double K = negative ? std::ldexp(1.0, k) : -std::ldexp(1.0, k);
        for (int t = 0; t < sdpminf::target_count; ++t) {
            const auto id = static_cast<sdpminf::target_id>(t);
            if (!sdpminf::target_supported(id))
                continue;
            outputs o(p.na(), 0);
            const sdpminf::call_args a{p.xc.data(), p.yc.data(), p.zc.data(), p.xp.data(),
                                       p.yp.data(), p.zp.data(), p.nxp.data(), nullptr, nullptr,
                                       nullptr, p.src_steady.data(), p.dbl_steady.data(), nullptr,
                                       K, 0.0, 1, 1, p.na(), 0, o.src_re.data(), o.src_im.data(),
                                       o.dbl_re.data(), o.dbl_im.data(), nullptr, nullptr,
                                       std::numeric_limits<std::int64_t>::max()};
            sdpminf::run_target(id, a);
            int bad = 0;
            for (std::size_t s = 0; s < group.size() && bad < 5; ++s) {
                double c, sn;
                sdpminf::phase_sincos(group[s], c, sn);
                if (bits_of(c) != bits_of(o.src_re[s]) || bits_of(sn) != bits_of(o.src_im[s])) {
                    ++bad;
                    ADD_FAILURE() << sdpminf::target_name(id) << " differs at phi = " << std::hexfloat
                                  << group[s];
                }
            }
        }
    }
}

TEST(SinCos, SpecialValues)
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
    std::vector<double> xs;
    const double lim = sdpminf::sincos_detail::fast_limit;
    for (double v : {4.9e-324, 2.2250738585072014e-308, 2.2250738585072009e-308, 1e-300, 1e-20,
                     0x1p-27, 0x1p-26, 0.5, 0.78539816339744828, 0.78539816339744839, 1.0,
                     1.5707963267948966, 3.1415926535897931, 4.7123889803846897,
                     6.2831853071795862, 100.0, 1e5, lim, std::nextafter(lim, 0.0),
                     std::nextafter(lim, inf), 0x1p30, 0x1p52, 0x1p53, 1e22, 0x1p100, 1e300,
                     std::numeric_limits<double>::max()})
        for (double sgn : {1.0, -1.0})
            xs.push_back(sgn * v);
    expect_within_1ulp("special values", xs);
    expect_targets_agree(xs);
}

TEST(SinCos, DenseSweepOverFourPeriods)
{
    std::vector<double> xs;
    const double span = 8 * 3.141592653589793;
    const int n = 200000;
    for (int i = 0; i <= n; ++i)
        xs.push_back(-span / 2 + span * i / n);
    expect_within_1ulp("dense sweep [-4pi, 4pi]", xs);
    expect_targets_agree(std::vector<double>(xs.begin(), xs.begin() + 20000));
}

TEST(SinCos, RandomArgumentsAcrossAllExponents)
{
    std::mt19937_64 rng(31337);
    std::vector<double> xs;
    while (xs.size() < 200000) {
        const double x = from_bits(rng());
        if (std::isfinite(x))
            xs.push_back(x);
    }
    expect_within_1ulp("random bits, all exponents", xs);
    // The phases real problems have.
    std::vector<double> ys;
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int i = 0; i < 100000; ++i)
        ys.push_back(u(rng) * std::ldexp(1.0, static_cast<int>(rng() % 24)));
    expect_within_1ulp("random, |x| < 2^23", ys);
    expect_targets_agree(std::vector<double>(xs.begin(), xs.begin() + 20000));
    expect_targets_agree(std::vector<double>(ys.begin(), ys.begin() + 20000));
}

TEST(SinCos, HugeArguments)
{
    std::mt19937_64 rng(99);
    std::vector<double> xs;
    for (int i = 0; i < 50000; ++i) {
        const int e = 20 + static_cast<int>(rng() % 1004);
        xs.push_back(std::ldexp(1.0 + static_cast<double>(rng() >> 12) * 0x1p-52, e));
    }
    expect_within_1ulp("huge, 2^20 .. 2^1024", xs);
    expect_targets_agree(xs);
}

// The doubles nearest to k*pi/2 and their neighbours: for every k up to 2^16,
// and for k spread over every exponent up to the largest double. Includes the
// classic worst case 6381956970095103 * 2^797, which is 2^-61 from a multiple
// of pi/2.
TEST(SinCos, NearMultiplesOfHalfPi)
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
    expect_within_1ulp("near multiples of pi/2", both);
    expect_targets_agree(std::vector<double>(both.begin(), both.begin() + 20000));
    expect_targets_agree(std::vector<double>(both.end() - 20000, both.end()));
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
    // pio2_hi + pio2_lo and two_over_pi are the nearest doubles.
    mpfr_div_2ui(t, pi, 1, MPFR_RNDN);
    EXPECT_EQ(mpfr_get_d(t, MPFR_RNDN), d::pio2_hi);
    mpfr_sub_d(t, t, d::pio2_hi, MPFR_RNDN);
    EXPECT_EQ(mpfr_get_d(t, MPFR_RNDN), d::pio2_lo);
    mpfr_ui_div(t, 2, pi, MPFR_RNDN);
    EXPECT_EQ(mpfr_get_d(t, MPFR_RNDN), d::two_over_pi);
    // The table holds the fraction bits of 2/pi, 64 at a time.
    EXPECT_EQ(d::two_over_pi_bits[0], 0u);
    for (int w = 1; w < 20; ++w) {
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
    mpfr_clears(pi, t, u, static_cast<mpfr_ptr>(nullptr));
}

} // namespace
