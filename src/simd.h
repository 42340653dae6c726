// Vector types and the few per-target primitives the kernel needs.
//
// The kernel is written once over a vector type V of doubles and its bit
// pattern type U, with the ordinary operators (GCC vector extensions). Only
// what has no operator lives here, once per target: load/store, sqrt, "any
// lane set" and one tuning choice (reduce_ahead).
//
// Each target is a translation unit of its own (kernel_target.cpp), compiled
// with that target's flags (-mavx2, -mavx512f, nothing for the others), so a
// target's primitives exist only where the compiler may use its
// instructions. Everything in this header and in the kernel's headers lives
// in the inline namespace SDPMINF_TARGET_NS (config.h), named after the
// target, so no inline function compiled for one target can stand in for
// another's at link time.
#ifndef SDPMINF_SIMD_H
#define SDPMINF_SIMD_H

#include <cstdint>
#include <cstring>

#include "config.h"

#if SDPMINF_X86
#include <immintrin.h>
#endif
#if SDPMINF_ARM64
#include <arm_neon.h>
#endif

namespace sdpminf::inline SDPMINF_TARGET_NS {

typedef double vd2 __attribute__((vector_size(16)));
typedef double vd4 __attribute__((vector_size(32)));
typedef double vd8 __attribute__((vector_size(64)));
typedef std::uint64_t vu2 __attribute__((vector_size(16)));
typedef std::uint64_t vu4 __attribute__((vector_size(32)));
typedef std::uint64_t vu8 __attribute__((vector_size(64)));

// Lane count and bit-pattern type of a double vector (a double is one lane).
template <class V> struct lanes;
template <> struct lanes<double> {
    using U = std::uint64_t;
    static constexpr int n = 1;
};
template <> struct lanes<vd2> {
    using U = vu2;
    static constexpr int n = 2;
};
template <> struct lanes<vd4> {
    using U = vu4;
    static constexpr int n = 4;
};
template <> struct lanes<vd8> {
    using U = vu8;
    static constexpr int n = 8;
};

template <class V> using bits_t = typename lanes<V>::U;

template <class V> SDPMINF_INLINE bits_t<V> to_bits(V v)
{
    return __builtin_bit_cast(bits_t<V>, v);
}
template <class V> SDPMINF_INLINE V from_bits(bits_t<V> u) { return __builtin_bit_cast(V, u); }

// Plain loads and stores, any alignment.
template <class V> SDPMINF_INLINE V load(const double *p)
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class V> SDPMINF_INLINE void store(double *p, V v) { std::memcpy(p, &v, sizeof v); }

// The rounding error a*b - p of p = a*b, by one fused multiply-subtract, on
// the types whose target has the instruction (fused<V>): x86-64 with FMA
// (the AVX2 target) or AVX-512F. Only for errors that are exact, so that the
// targets without it, which form the same error exactly by Dekker's method,
// give the same bits; results are never otherwise fused.
//
// exact_product_from(c, a, b) is c - a*b for an exact product a*b, fused
// where the target can (so the product is not rounded, which it would not
// be anyway) and plainly elsewhere: the same bits either way.
template <class V> inline constexpr bool fused = false;
#if defined(__FMA__) || defined(__AVX512F__)
template <> inline constexpr bool fused<double> = true;
SDPMINF_INLINE double fused_error(double a, double b, double p) { return __builtin_fma(a, b, -p); }
SDPMINF_INLINE double fused_from(double c, double a, double b) { return __builtin_fma(-a, b, c); }
SDPMINF_INLINE double fused_mul_add(double a, double b, double c) { return __builtin_fma(a, b, c); }
#endif
#if defined(__FMA__)
template <> inline constexpr bool fused<vd4> = true;
SDPMINF_INLINE vd4 fused_error(vd4 a, vd4 b, vd4 p) { return _mm256_fmsub_pd(a, b, p); }
SDPMINF_INLINE vd4 fused_from(vd4 c, vd4 a, vd4 b) { return _mm256_fnmadd_pd(a, b, c); }
SDPMINF_INLINE vd4 fused_mul_add(vd4 a, vd4 b, vd4 c) { return _mm256_fmadd_pd(a, b, c); }
#endif
#if defined(__AVX512F__)
template <> inline constexpr bool fused<vd8> = true;
SDPMINF_INLINE vd8 fused_error(vd8 a, vd8 b, vd8 p) { return _mm512_fmsub_pd(a, b, p); }
SDPMINF_INLINE vd8 fused_from(vd8 c, vd8 a, vd8 b) { return _mm512_fnmadd_pd(a, b, c); }
SDPMINF_INLINE vd8 fused_mul_add(vd8 a, vd8 b, vd8 c) { return _mm512_fmadd_pd(a, b, c); }
#endif

// a*b + c, rounded once where the target fuses it and twice elsewhere: for
// cos and sin alone, whose error bounds hold either way and whose results
// (correctly rounded) are the same either way. Nothing else may use it.
template <class V> SDPMINF_INLINE V mul_add(V a, V b, V c)
{
    if constexpr (fused<V>)
        return fused_mul_add(a, b, c);
    else
        return a * b + c;
}

template <class V> SDPMINF_INLINE V exact_product_from(V c, V a, V b)
{
    if constexpr (fused<V>)
        return fused_from(c, a, b);
    else
        return c - a * b;
}

// The OR of the lane masks m[0..NV), for each target's any_set (whether any
// lane of any m[u] is set).
template <int NV, class U> SDPMINF_INLINE U or_lanes(const U *m)
{
    U a = m[0];
    for (int u = 1; u < NV; ++u)
        a |= m[u];
    return a;
}

// Each target's primitives. Besides them, reduce_ahead says whether the
// pipelined rows of kernel.h carry the next chunk's reduced phases as well as
// its distances and phases: faster where the registers hold the extra values
// (AVX-512's 32) and on AVX2, whose correctly rounded cos and sin spill
// either way, slower on SSE2 (measured: docs/history.md).

// One double at a time: the reference that every vector target reproduces.
struct scalar_ops {
    using V = double;
    static constexpr bool reduce_ahead = false;
    static SDPMINF_INLINE double sqrt(double v) { return __builtin_sqrt(v); }
};

#if SDPMINF_X86

// x86-64 baseline: two lanes.
struct sse2_ops {
    using V = vd2;
    static constexpr bool reduce_ahead = false;
    static inline vd2 sqrt(vd2 v) { return _mm_sqrt_pd(v); }
    // Lane masks are all ones or zero: their sign bits tell.
    template <int NV> static inline bool any_set(const vu2 *m)
    {
        return _mm_movemask_pd(__m128d(from_bits<vd2>(or_lanes<NV>(m)))) != 0;
    }
};

#endif

#if defined(__AVX2__)

// Four lanes.
struct avx2_ops {
    using V = vd4;
    static constexpr bool reduce_ahead = true;
    static inline vd4 sqrt(vd4 v) { return _mm256_sqrt_pd(v); }
    template <int NV> static inline bool any_set(const vu4 *m)
    {
        return _mm256_movemask_pd(__m256d(from_bits<vd4>(or_lanes<NV>(m)))) != 0;
    }
};

#endif

#if defined(__AVX512F__)

// Eight lanes (AVX-512F).
struct avx512_ops {
    using V = vd8;
    static constexpr bool reduce_ahead = true;
    static inline vd8 sqrt(vd8 v)
    {
        return _mm512_mask_sqrt_pd(v, __mmask8(0xff), v); // all lanes; no undefined source
    }
    template <int NV> static inline bool any_set(const vu8 *m)
    {
        const __m512i a = __m512i(or_lanes<NV>(m));
        return _mm512_test_epi64_mask(a, a) != 0;
    }
};

#endif

#if SDPMINF_ARM64

// ARM64 Advanced SIMD (NEON), part of the base architecture: two lanes.
struct neon_ops {
    using V = vd2;
    static constexpr bool reduce_ahead = false;
    static inline vd2 sqrt(vd2 v) { return vd2(vsqrtq_f64(float64x2_t(v))); }
    template <int NV> static inline bool any_set(const vu2 *m)
    {
        const vu2 a = or_lanes<NV>(m);
        return (a[0] | a[1]) != 0;
    }
};

#endif

} // namespace sdpminf::inline SDPMINF_TARGET_NS

#endif
