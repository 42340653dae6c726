// The per-target entry points and the choice between them.
#include "dispatch.h"

#if SDPMINF_X86
#include <cpuid.h>
#endif

namespace sdpminf {
namespace {

// Each entry inlines the whole traversal, so all of it is compiled for the
// entry's target.
[[gnu::flatten]] void run_scalar(const call_args &a) noexcept { traverse<scalar_ops>(a); }

#if SDPMINF_X86
[[gnu::flatten]] void run_sse2(const call_args &a) noexcept { traverse<sse2_ops>(a); }
[[gnu::flatten]] SDPMINF_TARGET_AVX2 void run_avx2(const call_args &a) noexcept
{
    traverse<avx2_ops>(a);
}
[[gnu::flatten]] SDPMINF_TARGET_AVX512 void run_avx512(const call_args &a) noexcept
{
    traverse<avx512_ops>(a);
}

// The register state the OS saves on context switches (XCR0).
std::uint64_t os_saved_state() noexcept
{
    std::uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t{hi} << 32) | lo;
}

target_id detect_target() noexcept
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return target_sse2;
    const bool osxsave = (c >> 27) & 1, avx = (c >> 28) & 1;
    if (!osxsave || !avx)
        return target_sse2;
    const std::uint64_t xcr0 = os_saved_state();
    if ((xcr0 & 0x6) != 0x6) // SSE and AVX state
        return target_sse2;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return target_sse2;
    const bool avx2 = (b >> 5) & 1, avx512f = (b >> 16) & 1;
    if (avx2 && avx512f && (xcr0 & 0xe6) == 0xe6) // plus opmask and all of ZMM
        return target_avx512;
    return avx2 ? target_avx2 : target_sse2;
}
#else
target_id detect_target() noexcept { return target_scalar; }
#endif

int chosen = -1; // the active target once chosen; constant-initialised

} // namespace

const char *target_name(target_id t) noexcept
{
    switch (t) {
    case target_scalar: return "scalar";
    case target_sse2: return "sse2";
    case target_avx2: return "avx2";
    case target_avx512: return "avx512";
    }
    return "unknown";
}

target_id active_target() noexcept
{
    int t = __atomic_load_n(&chosen, __ATOMIC_ACQUIRE);
    if (t < 0) {
        t = detect_target();
        __atomic_store_n(&chosen, t, __ATOMIC_RELEASE);
    }
    return static_cast<target_id>(t);
}

bool target_supported(target_id t) noexcept
{
    return t == target_scalar || (t >= 0 && t <= active_target());
}

void run_target(target_id t, const call_args &a) noexcept
{
    switch (t) {
#if SDPMINF_X86
    case target_sse2: run_sse2(a); return;
    case target_avx2: run_avx2(a); return;
    case target_avx512: run_avx512(a); return;
#endif
    default: run_scalar(a); return;
    }
}

} // namespace sdpminf
