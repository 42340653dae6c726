// The memory floor's kernels.
#include "floor.h"

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Vector stores of W bytes, regular or streaming, over elements [0, n) of
// NIn inputs into NOut outputs (output o takes input o % NIn). Streaming
// needs aligned stores, so a scalar head runs up to the first W-byte
// boundary of out[0]; the outputs share its offset.
#if defined(__x86_64__)
#define SDPMINF_FLOOR(NAME, TARGET, W, VT, LOAD, STORE)                                            \
    template <int NIn, int NOut>                                                                   \
    __attribute__((target(TARGET))) void NAME(const double *const *in, std::int64_t n,             \
                                              double *const *out)                                  \
    {                                                                                              \
        constexpr int step = (W) / 8;                                                              \
        std::int64_t i = 0;                                                                        \
        while (i < n && (reinterpret_cast<std::uintptr_t>(out[0] + i) % (W)) != 0) {               \
            for (int o = 0; o < NOut; ++o)                                                         \
                out[o][i] = in[o % NIn][i];                                                        \
            ++i;                                                                                   \
        }                                                                                          \
        for (; i + step <= n; i += step) {                                                         \
            VT x[NIn];                                                                             \
            for (int k = 0; k < NIn; ++k)                                                          \
                x[k] = LOAD(in[k] + i);                                                            \
            for (int o = 0; o < NOut; ++o)                                                         \
                STORE(out[o] + i, x[o % NIn]);                                                     \
        }                                                                                          \
        for (; i < n; ++i)                                                                         \
            for (int o = 0; o < NOut; ++o)                                                         \
                out[o][i] = in[o % NIn][i];                                                        \
    }
SDPMINF_FLOOR(regular32, "avx2", 32, __m256d, _mm256_loadu_pd, _mm256_storeu_pd)
SDPMINF_FLOOR(stream32, "avx2", 32, __m256d, _mm256_loadu_pd, _mm256_stream_pd)
SDPMINF_FLOOR(regular64, "avx512f", 64, __m512d, _mm512_loadu_pd, _mm512_storeu_pd)
SDPMINF_FLOOR(stream64, "avx512f", 64, __m512d, _mm512_loadu_pd, _mm512_stream_pd)
#undef SDPMINF_FLOOR
#endif

// A plain loop of regular stores, vectorised as the compiler sees fit.
template <int NIn, int NOut> void plain(const double *const *in, std::int64_t n, double *const *out)
{
    for (std::int64_t i = 0; i < n; ++i)
        for (int o = 0; o < NOut; ++o)
            out[o][i] = in[o % NIn][i];
}

template <int NIn, int NOut>
void copy(int kind, const double *const *in, std::int64_t n, double *const *out)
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
                plain<NIn, NOut>(in, n, out);
                return;
            }
    }
#endif
    switch (kind) {
#if defined(__x86_64__)
    case floor_regular32: regular32<NIn, NOut>(in, n, out); break;
    case floor_stream32: stream32<NIn, NOut>(in, n, out); break;
    case floor_regular64: regular64<NIn, NOut>(in, n, out); break;
    case floor_stream64: stream64<NIn, NOut>(in, n, out); break;
#endif
    default: plain<NIn, NOut>(in, n, out); return;
    }
#if defined(__x86_64__)
    _mm_sfence();
#endif
}

// The floor of panel set `set` for receiving points [q0, q1).
template <sdpminf_slot_set set>
void floor_set(const floor_call *c, std::int64_t q0, std::int64_t q1)
{
    constexpr int n_in = sdpminf_set_matrices(set), n_out = sdpminf_set_outputs(set);
    const std::int64_t panels = c->points[set];
    const double *in[n_in];
    double *out[n_out];
    for (int k = 0, m = 0, i = 0; k < SDPMINF_INPUTS; ++k) {
        if (!sdpminf_input_is_matrix(k))
            continue;
        if (sdpminf_input_set(k) == set)
            in[i++] = c->steady[m] + q0 * panels;
        ++m; // steady[] holds the matrices of every set
    }
    for (int k = 0, o = 0; k < SDPMINF_OUTPUTS; ++k)
        if (sdpminf_output_set(k) == set)
            out[o++] = c->out[k] + q0 * panels;
    copy<n_in, n_out>(c->kind, in, (q1 - q0) * panels, out);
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
    floor_set<SDPMINF_SOURCE_DOUBLET>(c, q0, q1);
    floor_set<SDPMINF_DOUBLET_ONLY>(c, q0, q1);
}

extern "C" void floor_part(void *call, int part, int parts)
{
    const auto *c = static_cast<const floor_call *>(call);
    const std::int64_t nq = c->points[SDPMINF_RECEIVING];
    floor_rows(c, nq * part / parts, nq * (part + 1) / parts);
}
