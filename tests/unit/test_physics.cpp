// The unsteady coefficients as the physics defines them: with src_steady = 1/R
// and dbl_steady = d(1/R)/dn (the panel point moved along its unit normal n),
// dbl_re + i dbl_im is the same derivative of E/R, E = exp(i phi). The
// derivative is taken here by complex step, independently of the formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "problem.h"

using namespace sdpminf_test;
using cplx = std::complex<double>;

namespace {

struct flow_case {
    double K, M;
};

void PrintTo(const flow_case &c, std::ostream *os) { *os << "K=" << c.K << " M=" << c.M; }

class Physics : public ::testing::TestWithParam<flow_case> {};

// Random unit normal per panel, and the point kernels 1/R and d(1/R)/dn.
struct kernel_case {
    problem p;
    std::vector<double> ny, nz; // the normals' other components
};

kernel_case kernel_problem(double K, double M)
{
    std::mt19937_64 rng(99);
    problem p = random_problem(rng, 3, 4, 5, 3, 2, 5, K, M);
    std::normal_distribution<double> g;
    std::vector<double> ny(p.nxp.size()), nz(p.nxp.size());
    for (std::size_t s = 0; s < p.nxp.size(); ++s) {
        const double a = g(rng), b = g(rng), c = g(rng), len = std::sqrt(a * a + b * b + c * c);
        p.nxp[s] = a / len, ny[s] = b / len, nz[s] = c / len;
    }
    for (std::size_t q = 0; q < sz(p.nq()); ++q)
        for (std::size_t s = 0; s < sz(p.na()); ++s) {
            const std::size_t e = q * sz(p.na()) + s;
            const double dx = p.xc[q] - p.xp[s], dy = p.yc[q] - p.yp[s], dz = p.zc[q] - p.zp[s];
            const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
            p.src_steady[e] = 1.0 / r;
            p.dbl_steady[e] = (dx * p.nxp[s] + dy * ny[s] + dz * nz[s]) / (r * r * r);
        }
    return kernel_case{p, ny, nz};
}

TEST_P(Physics, DoubletIsTheNormalDerivativeOfThePhaseShiftedKernel)
{
    const auto [K, M] = GetParam();
    const kernel_case kc = kernel_problem(K, M);
    const problem &p = kc.p;
    const outputs o = p.run();
    const double h = 1e-30; // complex step: exact to rounding, no cancellation
    for (std::size_t q = 0; q < sz(p.nq()); ++q)
        for (std::size_t s = 0; s < sz(p.na()); ++s) {
            const std::size_t e = q * sz(p.na()) + s;
            // Panel point moved by i*h along its normal.
            const cplx dx = p.xc[q] - (p.xp[s] + cplx(0, h) * p.nxp[s]);
            const cplx dy = p.yc[q] - (p.yp[s] + cplx(0, h) * kc.ny[s]);
            const cplx dz = p.zc[q] - (p.zp[s] + cplx(0, h) * kc.nz[s]);
            const cplx r = std::sqrt(dx * dx + dy * dy + dz * dz);
            const cplx phi = -K * (r - M * dx);
            // Real and imaginary parts of E/R as real-analytic functions.
            const double d_re = std::imag(std::cos(phi) / r) / h;
            const double d_im = std::imag(std::sin(phi) / r) / h;
            const double R = r.real();
            const double scale = std::abs(p.dbl_steady[e]) * (1.0 + std::abs(K) * R) +
                                 std::abs(K * M * p.nxp[s]) / R;
            EXPECT_NEAR(o[SDPMINF_DBL_RE][e], d_re, 1e-12 * scale) << "q " << q << " s " << s;
            EXPECT_NEAR(o[SDPMINF_DBL_IM][e], d_im, 1e-12 * scale) << "q " << q << " s " << s;
            // The source is the phase-shifted 1/R itself.
            EXPECT_NEAR(o[SDPMINF_SRC_RE][e], std::cos(phi.real()) / R, 1e-13 / R);
            EXPECT_NEAR(o[SDPMINF_SRC_IM][e], std::sin(phi.real()) / R, 1e-13 / R);
        }
}

TEST_P(Physics, DoubletOnlyIsSteadyTimesOnePlusIKRTimesPhase)
{
    const auto [K, M] = GetParam();
    const problem p = kernel_problem(K, M).p;
    const outputs o = p.run();
    for (std::size_t q = 0; q < sz(p.nq()); ++q)
        for (std::size_t t = 0; t < sz(p.nb()); ++t) {
            const std::size_t f = q * sz(p.nb()) + t;
            const double dx = p.xc[q] - p.xd[t], dy = p.yc[q] - p.yd[t], dz = p.zc[q] - p.zd[t];
            const double R = std::sqrt(dx * dx + dy * dy + dz * dz);
            const cplx want =
                p.dd_steady[f] * cplx(1.0, K * R) * std::polar(1.0, -K * (R - M * dx));
            const double tol = 1e-13 * std::abs(p.dd_steady[f]) * (1.0 + std::abs(K) * R);
            EXPECT_NEAR(o[SDPMINF_DD_RE][f], want.real(), tol);
            EXPECT_NEAR(o[SDPMINF_DD_IM][f], want.imag(), tol);
        }
}

INSTANTIATE_TEST_SUITE_P(Flows, Physics,
                         ::testing::Values(flow_case{0.3, 0.0}, flow_case{1.0, 0.5},
                                           flow_case{4.0, 0.85}, flow_case{-2.0, 0.3},
                                           flow_case{0.5, 1.4}));

} // namespace
