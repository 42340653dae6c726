// Anyone can reproduce the library's output bits without it: the formulas of
// docs/physics.md written out here in plain IEEE double arithmetic (this file
// is compiled without contraction), with cos and sin from MPFR, correctly
// rounded to double, give the committed reference digest over every digest
// case, and the library's bits on random and adversarial problems.
#include <gtest/gtest.h>

#include <mpfr.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "digest_cases.h"
#include "problem.h"

namespace {

double mpfr_trig(double x, bool is_sin)
{
    mpfr_t a, y;
    mpfr_inits2(53, a, y, static_cast<mpfr_ptr>(nullptr));
    mpfr_set_d(a, x, MPFR_RNDN);
    if (is_sin)
        mpfr_sin(y, a, MPFR_RNDN);
    else
        mpfr_cos(y, a, MPFR_RNDN);
    const double r = mpfr_get_d(y, MPFR_RNDN);
    mpfr_clears(a, y, static_cast<mpfr_ptr>(nullptr));
    return r;
}

// Every NaN result is written as the one quiet NaN (docs/contract.md).
double written(double v)
{
    if (v == v)
        return v;
    const std::uint64_t nan = 0x7ff8000000000000ULL;
    double d;
    std::memcpy(&d, &nan, sizeof d);
    return d;
}

// The routine, written from docs/physics.md: receiving points in row-major
// order, for each the source-and-doublet panels, then the doublet-only ones.
void reproduction(const double *xc, const double *yc, const double *zc, const double *xp,
                  const double *yp, const double *zp, const double *nxp, const double *xd,
                  const double *yd, const double *zd, const double *src_steady,
                  const double *dbl_steady, const double *dd_steady, const double *flow, int mc,
                  int nc, int mp, int np, int md, int nd, double *src_re, double *src_im,
                  double *dbl_re, double *dbl_im, double *dd_re, double *dd_im)
{
    const double K = flow[0], M = flow[1];
    const long long nq = sdpminf_grid_count(mc, nc), na = sdpminf_grid_count(mp, np),
                    nb = sdpminf_grid_count(md, nd);
    struct pair {
        double R, cphi, sphi;
    };
    const auto phase = [&](long long q, const double *x, const double *y, const double *z,
                           long long s) {
        const double dx = xc[q] - x[s], dy = yc[q] - y[s], dz = zc[q] - z[s];
        const double R = std::sqrt((dx * dx + dy * dy) + dz * dz);
        const double T = (-M) * dx + R;
        const double phi = (-K) * T;
        return pair{R, mpfr_trig(phi, false), mpfr_trig(phi, true)};
    };
    for (long long q = 0; q < nq; ++q) {
        for (long long s = 0; s < na; ++s) {
            const long long e = q * na + s;
            const pair p = phase(q, xp, yp, zp, s);
            const double X = p.cphi - (p.sphi * K) * p.R, Y = (p.cphi * K) * p.R + p.sphi;
            const double F = nxp[s] * (K * M);
            src_re[e] = written(src_steady[e] * p.cphi);
            src_im[e] = written(src_steady[e] * p.sphi);
            dbl_re[e] = written(src_steady[e] * (p.sphi * F) + dbl_steady[e] * X);
            dbl_im[e] = written(src_steady[e] * ((-p.cphi) * F) + dbl_steady[e] * Y);
        }
        for (long long t = 0; t < nb; ++t) {
            const long long e = q * nb + t;
            const pair p = phase(q, xd, yd, zd, t);
            const double X = p.cphi - (p.sphi * K) * p.R, Y = (p.cphi * K) * p.R + p.sphi;
            dd_re[e] = written(dd_steady[e] * X);
            dd_im[e] = written(dd_steady[e] * Y);
        }
    }
}

TEST(MpfrReproduction, GivesTheReferenceDigest)
{
    char got[17];
    digest_format(digest_all(reproduction, nullptr, nullptr), got);
    EXPECT_STREQ(got, SDPMINF_REFERENCE_DIGEST)
        << "the formulas with MPFR's cos and sin do not give the committed digest";
}

// Phases chosen one by one: a receiving point at the origin and panels on
// the x axis at -|phi|/|K|, with M = 0 and K = -+2^k, so the phase of panel s
// is -+|phi[s]| exactly (R = |phi[s]| 2^-k, where the squares of the
// distances neither overflow nor underflow) and every output goes through
// its cos and sin.
sdpminf_test::problem phases_problem(const std::vector<double> &phis, double K,
                                     std::mt19937_64 &rng)
{
    sdpminf_test::problem p;
    p.mc = 1, p.nc = 1, p.mp = 1, p.np = static_cast<int>(phis.size()), p.md = 1;
    p.nd = static_cast<int>(phis.size());
    p.resize();
    p.fill_random(rng);
    p.xc[0] = p.yc[0] = p.zc[0] = 0.0;
    for (std::size_t s = 0; s < phis.size(); ++s) {
        p.xp[s] = p.xd[s] = -std::fabs(phis[s]) / std::fabs(K);
        p.yp[s] = p.zp[s] = p.yd[s] = p.zd[s] = 0.0;
    }
    p.flow[0] = K, p.flow[1] = 0.0;
    return p;
}

void expect_reproduced(const sdpminf_test::problem &p, const char *what)
{
    sdpminf_test::outputs lib = p.run(), mine(p);
    const sdpminf_slots s = p.slots(mine);
    sdpminf_call(reproduction, &s);
    long differ = 0, checked = 0;
    for (const auto &field : sdpminf_test::k_output_fields) {
        const std::vector<double> &a = lib[field.slot], &b = mine[field.slot];
        for (std::size_t i = 0; i < a.size(); ++i, ++checked)
            if (sdpminf_test::bits_of(a[i]) != sdpminf_test::bits_of(b[i]) && ++differ <= 5)
                ADD_FAILURE() << what << ": " << field.name << "[" << i << "] is " << std::hexfloat
                              << a[i] << ", the formulas with MPFR give " << b[i];
    }
    std::printf("%-40s %8ld outputs, %ld differ\n", what, checked, differ);
}

TEST(MpfrReproduction, RandomProblems)
{
    std::mt19937_64 rng(2029);
    for (double K : {0.0, 1e-3, 0.7, -3.0, 40.0, 1e4, -2e6, 5e9}) {
        const sdpminf_test::problem p = sdpminf_test::random_problem(rng, 3, 5, 7, 9, 4, 6, K, 0.6);
        expect_reproduced(p, ("random, K = " + std::to_string(K)).c_str());
    }
}

TEST(MpfrReproduction, AdversarialPhases)
{
    std::mt19937_64 rng(77);
    // Every exponent, from subnormal to the largest, with K = -+2^k for the
    // phases of 2^k .. 2^(k+500).
    for (int k : {-1074, -574, -74, 426, 524}) {
        std::vector<double> phis;
        for (int e = k; e < k + 500 && e <= 1023; ++e)
            phis.push_back(std::ldexp(1.0 + static_cast<double>(rng() >> 12) * 0x1p-52, e));
        for (double sign : {-1.0, 1.0})
            expect_reproduced(phases_problem(phis, sign * std::ldexp(1.0, k + 250), rng),
                              ("phases of 2^" + std::to_string(k) + " on").c_str());
    }
    std::vector<double> phis;
    // Nearest to multiples of pi/2, and their neighbours.
    for (double k = 1; k < 4096; k += 37) {
        const double x = k * 1.5707963267948966;
        phis.push_back(x), phis.push_back(std::nextafter(x, 0.0)),
            phis.push_back(std::nextafter(x, 1e300));
    }
    phis.push_back(std::ldexp(6381956970095103.0, 797));
    // Values near a midpoint between doubles, where the accurate path decides
    // (tests/unit/test_sincos_accuracy.cpp's hard cases).
    for (double x :
         {0x1.2d97c7f3097fcp+1, 0x1.bbbffd87d3f24p+8, 0x1.5fdbbe9ba2da1p+2, 0x1.c850fb31f6224p+8,
          0x1.c51399cc19082p+14, 0x1.26589dcca39c8p+14, 0x1.d016ff01030bdp-12})
        phis.push_back(x);
    // Near odd multiples of pi/4, where the polynomials weigh most, and the
    // fast path's limit.
    for (int i = 0; i < 2000; ++i)
        phis.push_back((static_cast<double>(i) + 0.5) * 0.7853981633974483 *
                       (1.0 + static_cast<double>(rng() % 2048) * 0x1p-40));
    for (double x : {0x1p20, std::nextafter(0x1p20, 0.0), std::nextafter(0x1p20, 1e300)})
        phis.push_back(x);
    for (double K : {-1.0, 1.0})
        expect_reproduced(phases_problem(phis, K, rng),
                          K < 0 ? "adversarial phases" : "adversarial phases, negated");
}

} // namespace
