// cos and sin in double precision, written to vectorise.
//
// Contract
//   Input: any double x, one per lane. Output: cos(x) and sin(x).
//   Error: at most 1 ulp against the correctly rounded result for every
//     finite x; the largest errors measured against MPFR, and where, are
//     stated in docs/contract.md (checked by tests/unit/test_sincos_accuracy.cpp).
//     The worst cases are sin r at |r| near pi/4 (cos x is +-sin r in odd
//     quadrants), so r + S1*r^3 is kept as an exact pair and only the rest of
//     the polynomial rounds at the tail's size.
//     NaN and +-Inf give NaN.
//     sin(-0) = -0. No errno, no floating-point library call.
//   Reproducibility: only IEEE +, -, * and integer bit operations, in a fixed
//     order. A fused multiply-add forms only results that are exact anyway
//     (the error of a product, the reduction's exact products), and only
//     where the target has one; elsewhere Dekker's method and plain
//     operations give the same values. So every lane of every vector width
//     gives the same bits as the scalar evaluation.
//
// Method
//   |x| <= 2^20: n = nearest integer to x*2/pi, and r = x - n*pi/2 as a
//     double-double by Cody-Waite with pi/2 split into four parts, the first
//     two subtracted exactly, the third with an exact fast two-sum (proved at
//     cody_waite). Branch-free, and wider than the phases real problems have.
//   |x| > 2^20 (rare, one lane at a time): Payne-Hanek, the exact product of
//     x's 53-bit significand with a 192-bit window of 2/pi in integers.
//   Then minimax polynomials on |r| <= pi/4, in Estrin's scheme, with r^2
//     carried as a double-double and the tail of r to first order, and the
//     quadrant n mod 4 applied by swap and sign.
//
// Constants
//   pi/2 parts, pi/2 as a double-double, 2/pi and the bits of 2/pi: printed by
//   tools/sincos_constants.py from pi by Machin's formula in exact integers,
//   and checked against MPFR by the accuracy test. Polynomial coefficients:
//   tools/sincos_polynomials.py (Remez exchange in 80-digit decimals).
#ifndef SDPMINF_SINCOS_H
#define SDPMINF_SINCOS_H

#include <cstdint>

#include "simd.h"

namespace sdpminf::inline SDPMINF_TARGET_NS {
namespace sincos_detail {

inline constexpr double two_over_pi = 0x1.45f306dc9c883p-1;
// pi/2 = pio2_1 + pio2_2 + pio2_3 + pio2_4 to 2^-140. For |n| < 2^20,
// n*pio2_1, n*pio2_2 and n*pio2_3 are exact, and so is
// x - n*pio2_1 - n*pio2_2: pio2_1 has 33 bits, pio2_2 is a multiple of 2^-53
// like every x with n != 0 (|x| >= pi/4), and the difference is below 1.
inline constexpr double pio2_1 = 0x1.921fb544p+0;
inline constexpr double pio2_2 = 0x1.0b46p-34;
inline constexpr double pio2_3 = 0x1.1a626331p-54;
inline constexpr double pio2_4 = 0x1.1701b839a252p-88;
inline constexpr double pio2_hi = 0x1.921fb54442d18p+0;
inline constexpr double pio2_lo = 0x1.1a62633145c07p-54;

// Phases up to this magnitude take the fast reduction.
inline constexpr double fast_limit = 0x1p20;
// Adding 1.5*2^52 rounds to an integer held in the low significand bits.
inline constexpr double round_magic = 0x1.8p52;
// Veltkamp splitter for exact products without fused multiply-add.
inline constexpr double splitter = 0x1p27 + 1.0;

// sin r = r + r*z*P(z), cos r = 1 - z/2 + z*z*Q(z), z = r*r: minimax
// polynomials of degree 5 on |r| <= pi/4 from tools/sincos_polynomials.py,
// whose own error is below 2^-57 of sin and 2^-60 of cos.
inline constexpr double S1 = -0x1.5555555555549p-3;
inline constexpr double S2 = 0x1.111111110f87ap-7;
inline constexpr double S3 = -0x1.a01a019c11990p-13;
inline constexpr double S4 = 0x1.71de3577b65eep-19;
inline constexpr double S5 = -0x1.ae5e663a6459ep-26;
inline constexpr double S6 = 0x1.5d9300f0397f2p-33;
inline constexpr double C1 = 0x1.555555555554cp-5;
inline constexpr double C2 = -0x1.6c16c16c1517ep-10;
inline constexpr double C3 = 0x1.a01a019cb1bd8p-16;
inline constexpr double C4 = -0x1.27e4f809f07b0p-22;
inline constexpr double C5 = 0x1.1ee9ebe913ef4p-29;
inline constexpr double C6 = -0x1.8fae9c69b38f2p-37;

// Fraction bits of 2/pi, 64 to a word, after one zero word: bit i counted
// from the top of word 0 has weight 2^-(i - 63) in 2/pi.
inline constexpr std::uint64_t two_over_pi_bits[20] = {
    0x0000000000000000ULL, 0xa2f9836e4e441529ULL, 0xfc2757d1f534ddc0ULL, 0xdb6295993c439041ULL,
    0xfe5163abdebbc561ULL, 0xb7246e3a424dd2e0ULL, 0x06492eea09d1921cULL, 0xfe1deb1cb129a73eULL,
    0xe88235f52ebb4484ULL, 0xe99c7026b45f7e41ULL, 0x3991d639835339f4ULL, 0x9c845f8bbdf9283bULL,
    0x1ff897ffde05980fULL, 0xef2f118b5a0a6d1fULL, 0x6d367ecf27cb09b7ULL, 0x4f463f669e5fea2dULL,
    0x7527bac7ebe5f17bULL, 0x3d0739f78a5292eaULL, 0x6bfb5fb11f8d5d08ULL, 0x56033046fc7b6babULL,
};

// s + e = a + b exactly.
template <class V> SDPMINF_INLINE void two_sum(V a, V b, V &s, V &e)
{
    s = a + b;
    const V bb = s - a;
    e = (a - (s - bb)) + (b - bb);
}

// s + e = a + b exactly, for |a| >= |b| or a = 0.
template <class V> SDPMINF_INLINE void fast_two_sum(V a, V b, V &s, V &e)
{
    s = a + b;
    e = b - (s - a);
}

// hi + lo = a exactly, each half with at most 26 significant bits.
template <class V> SDPMINF_INLINE void split(V a, V &hi, V &lo)
{
    const V c = a * splitter;
    hi = c - (c - a);
    lo = a - hi;
}

// p + e = a * b exactly, barring overflow, when the exponents of a and b add
// up to at least -970 (so every partial product of Dekker's method lies on
// the subnormal grid or above): one fused multiply-subtract where the target
// has it, else Dekker's product of the halves, which is exact there too, so
// both give the same e.
template <class V> SDPMINF_INLINE void two_prod(V a, V b, V &p, V &e)
{
    p = a * b;
    if constexpr (fused<V>) {
        e = fused_error(a, b, p);
    } else {
        V ah, al, bh, bl;
        split(a, ah, al);
        split(b, bh, bl);
        e = (((ah * bh - p) + ah * bl) + al * bh) + al * bl;
    }
}

// z + zl = a*a exactly, the same way; for |a| >= 2^-485 (the bound above),
// and the only use (sincos_reduced) needs no more: below it, z < 2^-968 and
// zl enters sin r only through rh*zl, which is then zero, and cos r only
// 2^-900 away from 1, so cos r = 1 and sin r are the same whatever zl is.
template <class V> SDPMINF_INLINE void square(V a, V &z, V &zl)
{
    z = a * a;
    if constexpr (fused<V>) {
        zl = fused_error(a, a, z);
    } else {
        V hi, lo;
        split(a, hi, lo);
        zl = (((hi * hi - z) + hi * lo) + hi * lo) + lo * lo;
    }
}

// cos and sin of n*pi/2 + (rh + rl), |rh + rl| <= pi/4 (slightly more is
// fine), q = n mod 4 in the low bits.
template <class V> SDPMINF_INLINE void sincos_reduced(V rh, V rl, bits_t<V> q, V &c_out, V &s_out)
{
    using U = bits_t<V>;
    V z, zl;
    square(rh, z, zl);

    // Both polynomials by Estrin's scheme: short dependency chains.
    const V z2 = z * z, z4 = z2 * z2;
    // sin: rh + S1*rh^3 kept as an exact pair (|S1*z| < 1, so rh leads),
    // the rest of the polynomial added to its tail.
    const V v = rh * z;
    const V qs = ((S2 + S3 * z) + (S4 + S5 * z) * z2) + S6 * z4;
    V sh, sl;
    fast_two_sum(rh, v * S1, sh, sl);
    const V sn = sh + (sl + (v * (z * qs) + ((rh * zl) * S1 + (rl - (0.5 * z) * rl))));

    const V pc = z2 * (((C1 + C2 * z) + (C3 + C4 * z) * z2) + (C5 + C6 * z) * z4);
    const V hz = 0.5 * z;
    const V w = 1.0 - hz;
    const V cs = w + (((1.0 - w) - hz) + (pc - (0.5 * zl + rh * rl)));

    // Odd quadrants swap sin and cos; sin is negated in quadrants 2 and 3,
    // cos in 1 and 2.
    const U swap = U{} - (q & 1);
    const U sb = to_bits(sn), cb = to_bits(cs);
    s_out = from_bits<V>(((cb & swap) | (sb & ~swap)) ^ ((q & 2) << 62));
    c_out = from_bits<V>(((sb & swap) | (cb & ~swap)) ^ (((q + 1) & 2) << 62));
}

// The fast reduction, for |x| <= fast_limit. Lanes beyond it (and +-Inf)
// give unspecified values here and are redone by sincos_large; NaN gives NaN.
//
// Why h + l = t - n*pio2_3 exactly with fast_two_sum (Dekker's sum, exact
// when the first operand's exponent is at least the second's):
//   - n = 0: the second operand is zero.
//   - |t| >= |n*pio2_3|: Dekker's condition.
//   - |t| < |n*pio2_3| < 2^-34.5 (|n| <= 667544): then |x - n*pi/2| <
//     2^-33.5, so n != 0 means |x| > 1 and t, like x, n*pio2_1 and n*pio2_2,
//     is a multiple of 2^-52 with |t| < 2^-34.5, that is t = T * 2^-52 with
//     |T| < 2^53, while n*pio2_3 (exact, below 2^-34.5) is a 53-bit integer
//     times 2^-87 or less. Dekker's condition holds for that representation
//     of t (exponent -52 >= the other's), which is all his proof uses.
// The third case is also checked exhaustively: every double within 2^-32 of
// a multiple n*pi/2 up to fast_limit, which contains every x of that case,
// gives the bits of the full two_sum (tests/unit/test_sincos_accuracy.cpp).
//
// n*pio2_1, n*pio2_2 and n*pio2_3 are exact, so they are subtracted by
// exact_product_from, fused where the target can, with the same bits. The
// fast two-sum of t and b = -(n*pio2_3) is written without forming b:
// h = t - n*pio2_3, and l = b - (h - t) = (t - h) - n*pio2_3, as negation
// is exact.
template <class V> SDPMINF_INLINE void cody_waite(V x, V &kf, V &h, V &l, V &n)
{
    const V p1 = V{} + pio2_1, p2 = V{} + pio2_2, p3 = V{} + pio2_3;
    kf = x * two_over_pi + round_magic;
    n = kf - round_magic;
    const V t = exact_product_from(exact_product_from(x, n, p1), n, p2); // exact
    h = exact_product_from(t, n, p3);
    l = exact_product_from(t - h, n, p3);
}

// x reduced by the fast reduction: x = n*pi/2 + (rh + rl), with n's low bits
// those of kf.
template <class V> struct reduced_phase {
    V rh, rl, kf;
};

template <class V> SDPMINF_INLINE reduced_phase<V> reduce_fast(V x)
{
    V kf, n, h, l, rh, rl;
    cody_waite(x, kf, h, l, n);
    fast_two_sum(h, l - n * pio2_4, rh, rl);
    return {rh, rl, kf};
}

// cos and sin of x from red = reduce_fast(x).
template <class V>
SDPMINF_INLINE void sincos_from_reduced(V x, const reduced_phase<V> &red, V &c, V &s)
{
    sincos_reduced<V>(red.rh, red.rl, to_bits(red.kf), c, s);
    s = (x == 0.0) ? x : s; // keeps the sign of zero
}

template <class V> SDPMINF_INLINE void sincos_fast(V x, V &c, V &s)
{
    sincos_from_reduced(x, reduce_fast(x), c, s);
}

// The exact reduction, for |x| > fast_limit; NaN for +-Inf and NaN.
[[gnu::noinline]] inline void sincos_large(double x, double &c, double &s) noexcept
{
    __extension__ typedef unsigned __int128 u128;
    const std::uint64_t ax = to_bits(x) & 0x7fffffffffffffffULL;
    if (ax >= 0x7ff0000000000000ULL) {
        c = s = x - x;
        return;
    }
    // |x| = m * 2^e with a 53-bit integer m; here e >= -32.
    const int e = static_cast<int>(ax >> 52) - 1075;
    const std::uint64_t m = (ax & 0x000fffffffffffffULL) | 0x0010000000000000ULL;

    // The 192 bits of 2/pi from weight 2^-(e-1) on. Earlier bits contribute
    // multiples of 4 to x*2/pi, later ones less than 2^-137.
    const int i0 = e + 62;
    const int w = i0 >> 6, sh = i0 & 63;
    const auto word = [&](int k) {
        const std::uint64_t a = two_over_pi_bits[w + k];
        return sh == 0 ? a : (a << sh) | (two_over_pi_bits[w + k + 1] >> (64 - sh));
    };
    const std::uint64_t w0 = word(0), w1 = word(1), w2 = word(2);

    // x*2/pi mod 4 = (m * window mod 2^192) * 2^-190.
    const u128 p2 = u128(m) * w2, p1 = u128(m) * w1;
    const std::uint64_t r2 = static_cast<std::uint64_t>(p2);
    const u128 mid = (p2 >> 64) + static_cast<std::uint64_t>(p1);
    const std::uint64_t r1 = static_cast<std::uint64_t>(mid);
    const std::uint64_t r0 =
        m * w0 + static_cast<std::uint64_t>(p1 >> 64) + static_cast<std::uint64_t>(mid >> 64);

    // Integer part mod 4 and the fraction f in [0, 1) as a 192-bit fixed
    // point number; rounding to the nearest integer makes f signed.
    std::uint64_t q = r0 >> 62;
    std::uint64_t f0 = (r0 << 2) | (r1 >> 62), f1 = (r1 << 2) | (r2 >> 62), f2 = r2 << 2;
    const bool negative = (f0 >> 63) != 0;
    if (negative) {
        q += 1;
        f0 = ~f0, f1 = ~f1, f2 = ~f2; // two's complement: |f| = ~f + 1
        f2 += 1;
        if (f2 == 0 && ++f1 == 0)
            ++f0;
    }
    // Normalise; |f| >= 2^-64 for every double, but shift whole words anyway.
    int scale = 0;
    while (f0 == 0 && scale < 128) {
        f0 = f1, f1 = f2, f2 = 0, scale += 64;
    }
    const int lz = f0 == 0 ? 0 : __builtin_clzll(f0);
    if (lz != 0) {
        f0 = (f0 << lz) | (f1 >> (64 - lz));
        f1 = (f1 << lz) | (f2 >> (64 - lz));
    }
    scale += lz;
    // |f| = fh + fl, 106 bits: the top 53 and the next 53 bits.
    const double unit = from_bits<double>(static_cast<std::uint64_t>(1023 - 53 - scale) << 52);
    const double fh = static_cast<double>(f0 >> 11) * unit;
    const double fl = static_cast<double>(((f0 & 0x7ffULL) << 42) | (f1 >> 22)) * (unit * 0x1p-53);

    // r = f * pi/2 as a double-double.
    double ph, pe, rh, rl;
    two_prod(fh, pio2_hi, ph, pe);
    fast_two_sum(ph, pe + (fh * pio2_lo + fl * pio2_hi), rh, rl);
    if (negative != (x < 0.0)) {
        rh = -rh;
        rl = -rl;
    }
    if (x < 0.0)
        q = 0 - q;
    sincos_reduced<double>(rh, rl, q, c, s);
}

} // namespace sincos_detail

// cos and sin of a phase: the function every result of the library uses.
SDPMINF_INLINE void phase_sincos(double phi, double &cphi, double &sphi) noexcept
{
    if (!(__builtin_fabs(phi) > sincos_detail::fast_limit))
        sincos_detail::sincos_fast<double>(phi, cphi, sphi);
    else
        sincos_detail::sincos_large(phi, cphi, sphi);
}

// cos and sin of NV vectors of phases at once, from their fast reductions
// red[u] = reduce_fast(phi[u]) (NV independent chains), then the lanes beyond
// fast_limit, if any (one check for all of them), redone one at a time with
// the exact reduction, without touching the other lanes.
template <class Ops, int NV, class V>
SDPMINF_INLINE void phase_sincos_vectors(const V phi[NV],
                                         const sincos_detail::reduced_phase<V> red[NV], V cphi[NV],
                                         V sphi[NV])
{
    static_assert(lanes<V>::n > 1, "one double at a time takes phase_sincos");
#pragma GCC unroll 8
    for (int u = 0; u < NV; ++u)
        sincos_detail::sincos_from_reduced<V>(phi[u], red[u], cphi[u], sphi[u]);
    V magnitude[NV];
#pragma GCC unroll 8
    for (int u = 0; u < NV; ++u)
        magnitude[u] = from_bits<V>(to_bits(phi[u]) & 0x7fffffffffffffffULL);
    if (Ops::template any_greater<NV>(magnitude, V{} + sincos_detail::fast_limit)) [[unlikely]] {
        for (int u = 0; u < NV; ++u) {
            const auto lane_large = magnitude[u] > sincos_detail::fast_limit;
            for (int i = 0; i < lanes<V>::n; ++i)
                if (lane_large[i]) {
                    double c, s;
                    sincos_detail::sincos_large(phi[u][i], c, s);
                    cphi[u][i] = c;
                    sphi[u][i] = s;
                }
        }
    }
}

// The same, reducing the phases first; one double at a time, phase_sincos of
// each.
template <class Ops, int NV, class V>
SDPMINF_INLINE void phase_sincos_vectors(const V phi[NV], V cphi[NV], V sphi[NV])
{
    if constexpr (lanes<V>::n == 1) {
#pragma GCC unroll 8
        for (int u = 0; u < NV; ++u)
            phase_sincos(phi[u], cphi[u], sphi[u]);
    } else {
        sincos_detail::reduced_phase<V> red[NV];
#pragma GCC unroll 8
        for (int u = 0; u < NV; ++u)
            red[u] = sincos_detail::reduce_fast(phi[u]);
        phase_sincos_vectors<Ops, NV>(phi, red, cphi, sphi);
    }
}

} // namespace sdpminf::inline SDPMINF_TARGET_NS

#endif
