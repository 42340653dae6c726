// Test fixture: one call's inputs and guarded outputs, and a plain evaluation
// of the formulas to compare the library with.
#ifndef SDPMINF_TESTS_PROBLEM_H
#define SDPMINF_TESTS_PROBLEM_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "call_args.h"
#include "sincos.h"
#include "sdpminf_unsteadyso.h"

namespace sdpminf_test {

inline std::int64_t count_of(int m, int n) { return (m > 0 && n > 0) ? std::int64_t{m} * n : 0; }

inline std::uint64_t bits_of(double v)
{
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline double from_bits(std::uint64_t b)
{
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// NaN results are the one quiet NaN, whatever NaN the arithmetic produced.
inline double canonical(double v) { return v == v ? v : from_bits(0x7ff8000000000000ULL); }

// A NaN with a payload no formula produces: an element still holding it was
// never written.
inline const double k_unwritten = from_bits(0x7ff4dead0000beefULL);

constexpr std::int64_t k_guard = 7; // sentinel elements after every output

struct outputs {
    std::vector<double> src_re, src_im, dbl_re, dbl_im, dd_re, dd_im;

    outputs(std::int64_t na_total, std::int64_t nb_total)
    {
        for (auto *v : {&src_re, &src_im, &dbl_re, &dbl_im})
            v->assign(static_cast<std::size_t>(na_total + k_guard), k_unwritten);
        for (auto *v : {&dd_re, &dd_im})
            v->assign(static_cast<std::size_t>(nb_total + k_guard), k_unwritten);
    }
};

struct problem {
    int mc = 0, nc = 0, mp = 0, np = 0, md = 0, nd = 0;
    double flow[2] = {0.0, 0.0};
    std::vector<double> xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd;
    std::vector<double> src_steady, dbl_steady, dd_steady;

    std::int64_t nq() const { return count_of(mc, nc); }
    std::int64_t na() const { return count_of(mp, np); }
    std::int64_t nb() const { return count_of(md, nd); }

    // Sizes every array for the counts, filled with zeros.
    void resize()
    {
        const auto z = [](std::vector<double> &v, std::int64_t n) {
            v.assign(static_cast<std::size_t>(n), 0.0);
        };
        for (auto *v : {&xc, &yc, &zc})
            z(*v, nq());
        for (auto *v : {&xp, &yp, &zp, &nxp})
            z(*v, na());
        for (auto *v : {&xd, &yd, &zd})
            z(*v, nb());
        z(src_steady, nq() * na());
        z(dbl_steady, nq() * na());
        z(dd_steady, nq() * nb());
    }

    // Random geometry, normals and steady coefficients of moderate size.
    void fill_random(std::mt19937_64 &rng)
    {
        std::uniform_real_distribution<double> coord(-3.0, 3.0), unit(-1.0, 1.0),
            steady(-2.0, 2.0);
        for (auto *v : {&xc, &yc, &zc, &xp, &yp, &zp, &xd, &yd, &zd})
            for (double &x : *v)
                x = coord(rng);
        for (double &x : nxp)
            x = unit(rng);
        for (auto *v : {&src_steady, &dbl_steady, &dd_steady})
            for (double &x : *v)
                x = steady(rng);
    }

    static const double *ptr(const std::vector<double> &v) { return v.empty() ? nullptr : v.data(); }

    void call(outputs &o) const
    {
        sdpminf_unsteady_subsonic(ptr(xc), ptr(yc), ptr(zc), ptr(xp), ptr(yp), ptr(zp), ptr(nxp),
                                  ptr(xd), ptr(yd), ptr(zd), ptr(src_steady), ptr(dbl_steady),
                                  ptr(dd_steady), flow, mc, nc, mp, np, md, nd, o.src_re.data(),
                                  o.src_im.data(), o.dbl_re.data(), o.dbl_im.data(),
                                  o.dd_re.data(), o.dd_im.data());
    }

    outputs run() const
    {
        outputs o(nq() * na(), nq() * nb());
        call(o);
        return o;
    }

    // The formulas evaluated plainly, pair by pair, with the library's cos
    // and sin. Elements the call would not write keep the sentinel.
    outputs reference() const
    {
        outputs o(nq() * na(), nq() * nb());
        const double K = flow[0], M = flow[1];
        // Distance, cos and sin of the phase, and X + iY = (1 + iKR)E.
        const auto phase = [&](double dx, double dy, double dz, double &R, double &cphi,
                               double &sphi, double &X, double &Y) {
            R = std::sqrt((dx * dx + dy * dy) + dz * dz);
            const double T = (-M) * dx + R;
            const double phi = (-K) * T;
            sdpminf::phase_sincos(phi, cphi, sphi);
            X = cphi - (sphi * K) * R;
            Y = (cphi * K) * R + sphi;
        };
        for (std::int64_t q = 0; q < nq(); ++q) {
            for (std::int64_t s = 0; s < na(); ++s) {
                const std::size_t e = static_cast<std::size_t>(q * na() + s);
                double R, cphi, sphi, X, Y;
                phase(xc[q] - xp[s], yc[q] - yp[s], zc[q] - zp[s], R, cphi, sphi, X, Y);
                o.src_re[e] = canonical(src_steady[e] * cphi);
                o.src_im[e] = canonical(src_steady[e] * sphi);
                const double F = nxp[s] * (K * M);
                o.dbl_re[e] = canonical(src_steady[e] * (sphi * F) + dbl_steady[e] * X);
                o.dbl_im[e] = canonical(src_steady[e] * ((-cphi) * F) + dbl_steady[e] * Y);
            }
            for (std::int64_t t = 0; t < nb(); ++t) {
                const std::size_t f = static_cast<std::size_t>(q * nb() + t);
                double R, cphi, sphi, X, Y;
                phase(xc[q] - xd[t], yc[q] - yd[t], zc[q] - zd[t], R, cphi, sphi, X, Y);
                o.dd_re[f] = canonical(dd_steady[f] * X);
                o.dd_im[f] = canonical(dd_steady[f] * Y);
            }
        }
        return o;
    }
};

// Index of the first element whose bits differ, or -1.
inline std::int64_t first_bit_difference(const std::vector<double> &a, const std::vector<double> &b)
{
    if (a.size() != b.size())
        return 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (bits_of(a[i]) != bits_of(b[i]))
            return static_cast<std::int64_t>(i);
    return -1;
}

// The internal arguments of one call, from its 13 input arrays in parameter
// order, its flow, counts and 6 outputs. Streaming stores are used for
// outputs of at least stream_min_bytes bytes: 0 streams always,
// no_streaming never.
inline constexpr std::int64_t no_streaming = INT64_MAX;

inline sdpminf::call_args make_args(const double *const (&in)[13], double K, double M, int mc, int nc,
                                    std::int64_t na, std::int64_t nb, double *const (&out)[6],
                                    std::int64_t stream_min_bytes = sdpminf::default_stream_min_bytes)
{
    return sdpminf::call_args{
        .points = {.xc = in[0], .yc = in[1], .zc = in[2], .mc = mc, .nc = nc},
        .source_doublet = {.xp = in[3], .yp = in[4], .zp = in[5], .nxp = in[6],
                           .src_steady = in[10], .dbl_steady = in[11], .panels = na,
                           .src_re = out[0], .src_im = out[1], .dbl_re = out[2], .dbl_im = out[3]},
        .doublet_only = {.xd = in[7], .yd = in[8], .zd = in[9], .dd_steady = in[12], .panels = nb,
                         .dd_re = out[4], .dd_im = out[5]},
        .flow = {.K = K, .M = M},
        .stores = {.stream_min_bytes = stream_min_bytes},
    };
}

} // namespace sdpminf_test

#endif
