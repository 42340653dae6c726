// The memory floor's kernels.
#include "floor.h"

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Vector stores of W bytes, regular or streaming, over elements [0, n) of
// two inputs into NOut outputs (output o takes input o % 2; with one input,
// both take it). Streaming needs aligned stores, so a scalar head runs up to
// the first W-byte boundary of out[0]; the outputs share its offset.
#if defined(__x86_64__)
#define SDPMINF_FLOOR(NAME, TARGET, W, VT, LOAD, STORE)                                            \
    template <int NOut>                                                                            \
    __attribute__((target(TARGET))) void NAME(const double *a, const double *b, std::int64_t n,    \
                                              double *const *out)                                  \
    {                                                                                              \
        constexpr int step = (W) / 8;                                                              \
        std::int64_t i = 0;                                                                        \
        while (i < n && (reinterpret_cast<std::uintptr_t>(out[0] + i) % (W)) != 0) {               \
            for (int o = 0; o < NOut; ++o)                                                         \
                out[o][i] = (o & 1) && b ? b[i] : a[i];                                            \
            ++i;                                                                                   \
        }                                                                                          \
        for (; i + step <= n; i += step) {                                                         \
            const VT x = LOAD(a + i), y = b ? LOAD(b + i) : x;                                     \
            for (int o = 0; o < NOut; ++o)                                                         \
                STORE(out[o] + i, (o & 1) ? y : x);                                                \
        }                                                                                          \
        for (; i < n; ++i)                                                                         \
            for (int o = 0; o < NOut; ++o)                                                         \
                out[o][i] = (o & 1) && b ? b[i] : a[i];                                            \
    }
SDPMINF_FLOOR(regular32, "avx2", 32, __m256d, _mm256_loadu_pd, _mm256_storeu_pd)
SDPMINF_FLOOR(stream32, "avx2", 32, __m256d, _mm256_loadu_pd, _mm256_stream_pd)
SDPMINF_FLOOR(regular64, "avx512f", 64, __m512d, _mm512_loadu_pd, _mm512_storeu_pd)
SDPMINF_FLOOR(stream64, "avx512f", 64, __m512d, _mm512_loadu_pd, _mm512_stream_pd)
#undef SDPMINF_FLOOR
#endif

// A plain loop of regular stores, vectorised as the compiler sees fit.
template <int NOut> void plain(const double *a, const double *b, std::int64_t n, double *const *out)
{
    for (std::int64_t i = 0; i < n; ++i)
        for (int o = 0; o < NOut; ++o)
            out[o][i] = (o & 1) && b ? b[i] : a[i];
}

template <int NOut>
void copy(int kind, const double *a, const double *b, std::int64_t n, double *const *out)
{
#if defined(__x86_64__)
    // Streaming stores fault on an unaligned address: with outputs that do not
    // share out[0]'s offset within a line, the head cannot align them all, so
    // such a call gets the plain loop rather than a crash.
    if (kind == floor_stream32 || kind == floor_stream64) {
        const std::uintptr_t w = kind == floor_stream64 ? 64 : 32;
        for (int o = 1; o < NOut; ++o)
            if (reinterpret_cast<std::uintptr_t>(out[o]) % w !=
                reinterpret_cast<std::uintptr_t>(out[0]) % w) {
                plain<NOut>(a, b, n, out);
                return;
            }
    }
#endif
    switch (kind) {
#if defined(__x86_64__)
    case floor_regular32: regular32<NOut>(a, b, n, out); break;
    case floor_stream32: stream32<NOut>(a, b, n, out); break;
    case floor_regular64: regular64<NOut>(a, b, n, out); break;
    case floor_stream64: stream64<NOut>(a, b, n, out); break;
#endif
    default: plain<NOut>(a, b, n, out); return;
    }
#if defined(__x86_64__)
    _mm_sfence();
#endif
}

} // namespace

extern "C" int floor_supported(int kind)
{
    switch (kind) {
    case floor_plain: return 1;
#if defined(__x86_64__)
    case floor_regular32:
    case floor_stream32: return __builtin_cpu_supports("avx2");
    case floor_regular64:
    case floor_stream64: return __builtin_cpu_supports("avx512f");
#endif
    default: return 0;
    }
}

extern "C" int floor_regular_kind(void)
{
    return floor_supported(floor_regular64)   ? floor_regular64
           : floor_supported(floor_regular32) ? floor_regular32
                                              : floor_plain;
}

extern "C" int floor_streaming_kind(void)
{
    return floor_supported(floor_stream64)   ? floor_stream64
           : floor_supported(floor_stream32) ? floor_stream32
                                             : -1;
}

extern "C" void floor_rows(const floor_call *c, std::int64_t q0, std::int64_t q1)
{
    const std::int64_t na = c->na, nb = c->nb;
    double *const oa[] = {c->src_re + q0 * na, c->src_im + q0 * na, c->dbl_re + q0 * na,
                          c->dbl_im + q0 * na};
    double *const ob[] = {c->dd_re + q0 * nb, c->dd_im + q0 * nb};
    copy<4>(c->kind, c->src_steady + q0 * na, c->dbl_steady + q0 * na, (q1 - q0) * na, oa);
    copy<2>(c->kind, c->dd_steady + q0 * nb, nullptr, (q1 - q0) * nb, ob);
}

extern "C" void floor_part(void *call, int part, int parts)
{
    const auto *c = static_cast<const floor_call *>(call);
    floor_rows(c, c->nq * part / parts, c->nq * (part + 1) / parts);
}
